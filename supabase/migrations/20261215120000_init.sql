-- Ardil AI on the hosted service: every account's profile, conversations and messages.
--
-- Row-level security keeps each signed-in user to their own rows: `profiles.id` and `user_id` must equal
-- auth.uid() for every read and write, so the front end never has to filter by owner. Reads of other
-- rows simply find nothing; writes that would name another user are refused (42501). A message must also
-- belong to a conversation of the same user. The service keeps the rest: a profile row for every new
-- account, a conversation's updated_at that follows its newest message, and the removal of a
-- conversation's messages (and of all of an account's rows) with it.

-- ---------------------------------------------------------------------------------------------------
-- Tables
-- ---------------------------------------------------------------------------------------------------

create table public.profiles (
  id           uuid primary key references auth.users (id) on delete cascade,
  email        text,
  display_name text,
  created_at   timestamptz not null default now(),
  updated_at   timestamptz not null default now()
);

create table public.conversations (
  id         uuid primary key default gen_random_uuid(),
  user_id    uuid not null references auth.users (id) on delete cascade,
  title      text not null,
  model      text,
  created_at timestamptz not null default now(),
  updated_at timestamptz not null default now()
);

create table public.messages (
  id              uuid primary key default gen_random_uuid(),
  conversation_id uuid not null references public.conversations (id) on delete cascade,
  user_id         uuid not null references auth.users (id) on delete cascade,
  role            text not null check (role in ('user', 'assistant')),
  content         text not null,
  model           text,
  created_at      timestamptz not null default now(),
  metadata        jsonb not null default '{}'::jsonb
);

-- The sidebar list (newest first, at most 200) and the export (oldest first, then id) both read a
-- user's conversations in updated_at order; one index serves both directions.
create index conversations_user_updated_idx
  on public.conversations (user_id, updated_at desc, id desc);

-- Opening a chat reads its messages in created_at order.
create index messages_conversation_created_idx
  on public.messages (conversation_id, created_at, id);

-- The export reads all of a user's messages in created_at order; deleting an account finds them here too.
create index messages_user_created_idx
  on public.messages (user_id, created_at, id);

-- ---------------------------------------------------------------------------------------------------
-- Row-level security
-- ---------------------------------------------------------------------------------------------------

alter table public.profiles enable row level security;
alter table public.conversations enable row level security;
alter table public.messages enable row level security;

-- auth.uid() is wrapped in a sub-select so that it is evaluated once per statement, not once per row.

create policy "profiles: own row is readable" on public.profiles
  for select to authenticated
  using (id = (select auth.uid()));
create policy "profiles: own row can be created" on public.profiles
  for insert to authenticated
  with check (id = (select auth.uid()));
create policy "profiles: own row can be changed" on public.profiles
  for update to authenticated
  using (id = (select auth.uid()))
  with check (id = (select auth.uid()));
create policy "profiles: own row can be deleted" on public.profiles
  for delete to authenticated
  using (id = (select auth.uid()));

create policy "conversations: own rows are readable" on public.conversations
  for select to authenticated
  using (user_id = (select auth.uid()));
create policy "conversations: own rows can be created" on public.conversations
  for insert to authenticated
  with check (user_id = (select auth.uid()));
create policy "conversations: own rows can be changed" on public.conversations
  for update to authenticated
  using (user_id = (select auth.uid()))
  with check (user_id = (select auth.uid()));
create policy "conversations: own rows can be deleted" on public.conversations
  for delete to authenticated
  using (user_id = (select auth.uid()));

-- A message names both its owner and its conversation: the conversation must be the owner's as well,
-- or a user could hang messages on someone else's chat (and move its place in their list).
create policy "messages: own rows are readable" on public.messages
  for select to authenticated
  using (user_id = (select auth.uid()));
create policy "messages: own rows in own conversations can be created" on public.messages
  for insert to authenticated
  with check (
    user_id = (select auth.uid())
    and exists (
      select 1 from public.conversations c
      where c.id = conversation_id and c.user_id = (select auth.uid())
    )
  );
create policy "messages: own rows can be changed within own conversations" on public.messages
  for update to authenticated
  using (user_id = (select auth.uid()))
  with check (
    user_id = (select auth.uid())
    and exists (
      select 1 from public.conversations c
      where c.id = conversation_id and c.user_id = (select auth.uid())
    )
  );
create policy "messages: own rows can be deleted" on public.messages
  for delete to authenticated
  using (user_id = (select auth.uid()));

-- ---------------------------------------------------------------------------------------------------
-- Access for the API roles
-- ---------------------------------------------------------------------------------------------------

-- The hosted project's default privileges grant everything on new tables to the API roles; keep them to
-- what the REST interface needs. TRUNCATE in particular would ignore the row rules.
grant usage on schema public to anon, authenticated, service_role;

revoke all on table public.profiles, public.conversations, public.messages from anon, authenticated;
grant select, insert, update, delete
  on table public.profiles, public.conversations, public.messages
  to anon, authenticated;
grant all on table public.profiles, public.conversations, public.messages to service_role;

-- ---------------------------------------------------------------------------------------------------
-- A profile for every new account
-- ---------------------------------------------------------------------------------------------------

-- Runs as the table owner: the new account has no session yet, and auth.users is written by the auth
-- service's own role. The name is the first non-blank of the names the sign-in methods put in the
-- metadata: display_name (e-mail sign-up, phone name step), full_name and name (Google).
create function public.handle_new_user()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
begin
  insert into public.profiles (id, email, display_name)
  values (
    new.id,
    nullif(new.email, ''),
    coalesce(
      nullif(btrim(new.raw_user_meta_data ->> 'display_name'), ''),
      nullif(btrim(new.raw_user_meta_data ->> 'full_name'), ''),
      nullif(btrim(new.raw_user_meta_data ->> 'name'), '')
    )
  )
  on conflict (id) do nothing;
  return new;
end;
$$;

revoke all on function public.handle_new_user() from public, anon, authenticated;

create trigger on_auth_user_created
  after insert on auth.users
  for each row execute function public.handle_new_user();

-- The copy of the address follows the account when an e-mail change is confirmed.
create function public.handle_user_email_change()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
begin
  update public.profiles set email = nullif(new.email, '') where id = new.id;
  return null;
end;
$$;

revoke all on function public.handle_user_email_change() from public, anon, authenticated;

create trigger on_auth_user_email_changed
  after update of email on auth.users
  for each row
  when (old.email is distinct from new.email)
  execute function public.handle_user_email_change();

-- ---------------------------------------------------------------------------------------------------
-- A profile's updated_at is the time of its last change
-- ---------------------------------------------------------------------------------------------------

create function public.touch_profile()
returns trigger
language plpgsql
set search_path = ''
as $$
begin
  new.updated_at := now();
  return new;
end;
$$;

revoke all on function public.touch_profile() from public, anon, authenticated;

create trigger profiles_touch
  before update on public.profiles
  for each row execute function public.touch_profile();

-- ---------------------------------------------------------------------------------------------------
-- A conversation's updated_at follows its newest message
-- ---------------------------------------------------------------------------------------------------

-- Runs as the table owner so that keeping the time never depends on the writer's own update rights; the
-- insert policy above has already made sure the conversation is the writer's. Only a newer message moves
-- the time, so a message stored late with an older created_at cannot move a chat back in the list.
create function public.touch_conversation_from_message()
returns trigger
language plpgsql
security definer
set search_path = ''
as $$
begin
  update public.conversations
     set updated_at = new.created_at
   where id = new.conversation_id
     and updated_at < new.created_at;
  return null;
end;
$$;

revoke all on function public.touch_conversation_from_message() from public, anon, authenticated;

create trigger messages_touch_conversation
  after insert on public.messages
  for each row execute function public.touch_conversation_from_message();
