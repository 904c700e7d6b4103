-- A minimal stand-in for what a hosted project provides before any migration runs: the API roles, the
-- `auth` schema with its users table, and the helper functions that read the caller's token claims the
-- way the hosted ones do. Only what the migrations and their tests touch is here.

-- The REST gateway logs in as `authenticator` and switches, per request, to the role named in the token.
create role anon nologin noinherit;
create role authenticated nologin noinherit;
create role service_role nologin noinherit bypassrls;
create role authenticator login noinherit;
grant anon, authenticated, service_role to authenticator;

-- The auth service writes its tables as its own role, which owns them; triggers that migrations put on
-- auth.users therefore fire with this role's rights, not the migration owner's.
create role supabase_auth_admin login noinherit createrole;

create schema auth authorization supabase_auth_admin;
grant usage on schema auth to anon, authenticated, service_role;

-- The columns of the hosted table that anything here reads or that a sign-up fills in.
create table auth.users (
  instance_id        uuid,
  id                 uuid primary key default gen_random_uuid(),
  aud                varchar(255),
  role               varchar(255),
  email              varchar(255),
  encrypted_password varchar(255),
  email_confirmed_at timestamptz,
  phone              text unique default null,
  phone_confirmed_at timestamptz,
  raw_app_meta_data  jsonb,
  raw_user_meta_data jsonb,
  is_anonymous       boolean not null default false,
  created_at         timestamptz default now(),
  updated_at         timestamptz default now()
);

-- As on the hosted service: the old per-claim setting first, then the JSON of all claims.
create function auth.uid() returns uuid
language sql stable
as $$
  select coalesce(
    nullif(current_setting('request.jwt.claim.sub', true), ''),
    (nullif(current_setting('request.jwt.claims', true), '')::jsonb ->> 'sub')
  )::uuid
$$;

create function auth.role() returns text
language sql stable
as $$
  select coalesce(
    nullif(current_setting('request.jwt.claim.role', true), ''),
    (nullif(current_setting('request.jwt.claims', true), '')::jsonb ->> 'role')
  )::text
$$;

create function auth.jwt() returns jsonb
language sql stable
as $$
  select coalesce(
    nullif(current_setting('request.jwt.claim', true), ''),
    nullif(current_setting('request.jwt.claims', true), '')
  )::jsonb
$$;

grant execute on function auth.uid(), auth.role(), auth.jwt() to anon, authenticated, service_role;

alter table auth.users owner to supabase_auth_admin;
-- As on the hosted service, the project's owner may hang triggers on the users table.
grant trigger, references on table auth.users to postgres;
