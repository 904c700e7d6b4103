// The hosted deployment's migrations on a real PostgreSQL, behind a stand-in of the hosted auth schema:
// every statement runs as the REST gateway runs it (logged in as `authenticator`, then `SET LOCAL ROLE`
// to the token's role and `SET LOCAL request.jwt.claims` to its claims, one transaction per request).
// Two users, every table and operation: nothing of the other's is read, changed or deleted, and writes
// naming the other are refused; the profile trigger, the updated_at upkeep, the cascades and the indexes.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import pg from 'pg';
import { findPgBin, startCluster } from './pg-cluster.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const ROOT = path.resolve(HERE, '../..');
const MIGRATIONS_DIR = path.join(ROOT, 'supabase/migrations');
const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const RLS_REFUSED = '42501';

// CI installs PostgreSQL and must never skip; a developer machine without it gets a skip that says why.
const noServer = !findPgBin() && process.env.CI !== 'true'
  ? 'PostgreSQL server binaries not installed (run scripts/install-deps)'
  : false;

let cluster;
let admin; // the migration owner, like the hosted project's `postgres`
let api; // the REST gateway's login

before(async () => {
  if (noServer) return;
  cluster = startCluster();
  const conn = { host: cluster.host, port: cluster.port, database: 'postgres' };
  admin = new pg.Client({ ...conn, user: 'postgres' });
  await admin.connect();
  await admin.query(readFileSync(path.join(HERE, 'auth-standin.sql'), 'utf8'));
  for (const file of readdirSync(MIGRATIONS_DIR).filter((f) => f.endsWith('.sql')).sort()) {
    try {
      await admin.query(readFileSync(path.join(MIGRATIONS_DIR, file), 'utf8'));
    } catch (err) {
      throw new Error(`migration ${file} failed: ${err.message}`);
    }
  }
  api = new pg.Client({ ...conn, user: 'authenticator' });
  await api.connect();
});

after(async () => {
  await api?.end().catch(() => {});
  await admin?.end().catch(() => {});
  cluster?.stop();
});

// ---------------------------------------------------------------------------------------------------
// Requests as the gateway makes them
// ---------------------------------------------------------------------------------------------------

const ANON = { role: 'anon' };
const NO_CLAIMS = { role: 'authenticated', claims: null };
const signedIn = (id) => ({ role: 'authenticated', claims: { sub: id, role: 'authenticated', aud: 'authenticated' } });

/** One request: a transaction with the role and claims set locally; fn gets a query function. */
async function as(who, fn) {
  const role = who.role ?? 'authenticated';
  assert.ok(role === 'anon' || role === 'authenticated');
  const claims = who.claims === undefined ? { role } : who.claims;
  await api.query('begin');
  try {
    await api.query(`set local role ${role}`);
    if (claims) await api.query(`set local request.jwt.claims = ${api.escapeLiteral(JSON.stringify(claims))}`);
    const result = await fn((text, params = []) => api.query(text, params));
    await api.query('commit');
    return result;
  } catch (err) {
    await api.query('rollback');
    throw err;
  }
}
const run = (who, text, params = []) => as(who, (q) => q(text, params));

async function refused(promise) {
  await assert.rejects(promise, (err) => {
    assert.equal(err.code, RLS_REFUSED, `expected a refusal, got ${err.code}: ${err.message}`);
    return true;
  });
}

// ---------------------------------------------------------------------------------------------------
// Fixtures (written as the owner, below the row rules)
// ---------------------------------------------------------------------------------------------------

/** A statement as the auth service runs it: its own role, so triggers on auth.users fire as they would. */
async function asAuthService(text, params = []) {
  await admin.query('begin');
  try {
    await admin.query('set local role supabase_auth_admin');
    const r = await admin.query(text, params);
    await admin.query('commit');
    return r;
  } catch (err) {
    await admin.query('rollback');
    throw err;
  }
}

let seq = 0;
async function createAccount({ email, phone = null, meta = null } = {}) {
  seq += 1;
  const r = await asAuthService(
    `insert into auth.users (email, phone, raw_user_meta_data, aud, role)
     values ($1, $2, $3, 'authenticated', 'authenticated') returning id`,
    [email === undefined ? `user${seq}@example.com` : email, phone, meta],
  );
  return r.rows[0].id;
}

/** An account with one conversation holding a user message and a reply. */
async function accountWithChat(name) {
  const id = await createAccount({ email: `${name.toLowerCase()}${seq + 1}@example.com`, meta: { display_name: name } });
  const session = signedIn(id);
  const conv = (await run(session,
    `insert into conversations (user_id, title, model) values ($1, $2, 'ardil-1') returning id`,
    [id, `Chat de ${name}`])).rows[0].id;
  const msgs = [];
  for (const [role, content] of [['user', 'hola'], ['assistant', '¡Hola! ¿En qué te ayudo?']]) {
    msgs.push((await run(session,
      `insert into messages (conversation_id, user_id, role, content, model) values ($1, $2, $3, $4, 'ardil-1')
       returning id`, [conv, id, role, content])).rows[0].id);
  }
  return { id, session, conv, msg: msgs[0], msgs };
}

async function twoAccounts() {
  return { a: await accountWithChat('Ana'), b: await accountWithChat('Beto') };
}

/** The three profile columns the front end uses. */
const pick = ({ id, email, display_name }) => ({ id, email, display_name });

/** Everything an account owns, read below the row rules. */
async function holdings(id) {
  const q = async (text) => (await admin.query(text, [id])).rows;
  return {
    profiles: await q('select * from profiles where id = $1'),
    conversations: await q('select * from conversations where user_id = $1 order by id'),
    messages: await q('select * from messages where user_id = $1 order by id'),
  };
}

// ---------------------------------------------------------------------------------------------------
// Tests
// ---------------------------------------------------------------------------------------------------

describe('hosted deployment migrations', { skip: noServer }, () => {
  describe("another user's rows are invisible and untouchable", () => {
    let f;
    before(async () => { f = await twoAccounts(); });

    const reads = [
      ['profiles: the other profile by id', 'select * from profiles where id = $1', (b) => [b.id]],
      ['conversations: the other conversation by id', 'select * from conversations where id = $1', (b) => [b.conv]],
      ['conversations: by the other user id', 'select * from conversations where user_id = $1', (b) => [b.id]],
      ['conversations: in a list of ids', 'select id from conversations where id = any($1::uuid[])', (b) => [[b.conv]]],
      ['messages: the other message by id', 'select * from messages where id = $1', (b) => [b.msg]],
      ['messages: of the other conversation', 'select * from messages where conversation_id = $1 order by created_at', (b) => [b.conv]],
      ['messages: by the other user id', 'select * from messages where user_id = $1', (b) => [b.id]],
    ];
    for (const [name, text, params] of reads) {
      test(`read finds nothing — ${name}`, async () => {
        const r = await run(f.a.session, text, params(f.b));
        assert.equal(r.rowCount, 0);
      });
    }

    for (const [table, owner] of [['profiles', 'id'], ['conversations', 'user_id'], ['messages', 'user_id']]) {
      test(`a whole-table read of ${table} shows only the reader's own rows`, async () => {
        const r = await run(f.a.session, `select * from ${table}`);
        assert.ok(r.rowCount > 0);
        assert.deepEqual([...new Set(r.rows.map((row) => row[owner]))], [f.a.id]);
        const mine = (await holdings(f.a.id))[table];
        assert.equal(r.rowCount, mine.length);
      });
    }

    // Updates and deletes aimed at the other user's rows affect nothing (as the REST interface answers:
    // 204 with no rows), and leave both accounts exactly as they were.
    const noEffect = [
      ['profiles: rename the other profile', 'update profiles set display_name = $2 where id = $1', (a, b) => [b.id, 'Pirata']],
      ['profiles: delete the other profile', 'delete from profiles where id = $1', (a, b) => [b.id]],
      ['conversations: rename the other conversation', 'update conversations set title = $2 where id = $1', (a, b) => [b.conv, 'Robado']],
      ['conversations: take over the other conversation', 'update conversations set user_id = $2 where id = $1', (a, b) => [b.conv, a.id]],
      ['conversations: delete the other conversation', 'delete from conversations where id = $1', (a, b) => [b.conv]],
      ['conversations: delete the other in a batch', 'delete from conversations where id = any($1::uuid[])', (a, b) => [[b.conv]]],
      ['messages: edit the other message', 'update messages set content = $2 where id = $1', (a, b) => [b.msg, 'cambiado']],
      ['messages: take over the other message', 'update messages set user_id = $2, conversation_id = $3 where id = $1', (a, b) => [b.msg, a.id, a.conv]],
      ['messages: delete the other message', 'delete from messages where id = $1', (a, b) => [b.msg]],
      ['messages: delete the other conversation\'s messages', 'delete from messages where conversation_id = $1', (a, b) => [b.conv]],
    ];
    for (const [name, text, params] of noEffect) {
      test(`write changes nothing — ${name}`, async () => {
        const before = { a: await holdings(f.a.id), b: await holdings(f.b.id) };
        const r = await run(f.a.session, text, params(f.a, f.b));
        assert.equal(r.rowCount, 0);
        assert.deepEqual({ a: await holdings(f.a.id), b: await holdings(f.b.id) }, before);
      });
    }

    const unfiltered = [
      ['profiles', 'update profiles set display_name = display_name'],
      ['conversations', 'update conversations set model = model'],
      ['messages', 'update messages set content = content'],
    ];
    for (const [table, text] of unfiltered) {
      test(`an update of every row of ${table} reaches only the writer's own rows`, async () => {
        const bBefore = await holdings(f.b.id);
        const r = await run(f.a.session, text);
        assert.equal(r.rowCount, (await holdings(f.a.id))[table].length);
        assert.deepEqual(await holdings(f.b.id), bBefore);
      });
    }

    // Writes that would store a row naming the other user are refused outright.
    const refusedWrites = [
      ['profiles: insert the other profile', 'insert into profiles (id, email, display_name) values ($1, $2, $3)', (a, b) => [b.id, 'x@example.com', 'Pirata']],
      ['profiles: upsert the other profile', 'insert into profiles (id, display_name) values ($1, $2) on conflict (id) do update set display_name = excluded.display_name', (a, b) => [b.id, 'Pirata']],
      ['profiles: hand the own profile to the other id', 'update profiles set id = $2 where id = $1', (a, b) => [a.id, b.id]],
      ['conversations: insert one owned by the other', 'insert into conversations (user_id, title, model) values ($1, $2, $3)', (a, b) => [b.id, 'Intruso', 'ardil-1']],
      ['conversations: hand the own conversation over', 'update conversations set user_id = $2 where id = $1', (a, b) => [a.conv, b.id]],
      ['messages: insert one owned by the other in their conversation', 'insert into messages (conversation_id, user_id, role, content) values ($1, $2, $3, $4)', (a, b) => [b.conv, b.id, 'user', 'hola']],
      ['messages: insert an own message into the other conversation', 'insert into messages (conversation_id, user_id, role, content) values ($1, $2, $3, $4)', (a, b) => [b.conv, a.id, 'user', 'hola']],
      ['messages: insert one owned by the other in the own conversation', 'insert into messages (conversation_id, user_id, role, content) values ($1, $2, $3, $4)', (a, b) => [a.conv, b.id, 'user', 'hola']],
      ['messages: hand the own message over', 'update messages set user_id = $2 where id = $1', (a, b) => [a.msg, b.id]],
      ['messages: move the own message into the other conversation', 'update messages set conversation_id = $2 where id = $1', (a, b) => [a.msg, b.conv]],
      ['profiles: truncate', 'truncate profiles', () => []],
      ['conversations: truncate', 'truncate conversations cascade', () => []],
      ['messages: truncate', 'truncate messages', () => []],
    ];
    for (const [name, text, params] of refusedWrites) {
      test(`write refused — ${name}`, async () => {
        const before = { a: await holdings(f.a.id), b: await holdings(f.b.id) };
        await refused(run(f.a.session, text, params(f.a, f.b)));
        assert.deepEqual({ a: await holdings(f.a.id), b: await holdings(f.b.id) }, before);
      });
    }

    test('a profile for an account that has none cannot be created by someone else', async () => {
      const c = await createAccount({ meta: { display_name: 'Carla' } });
      await admin.query('delete from profiles where id = $1', [c]);
      await refused(run(f.a.session, 'insert into profiles (id, display_name) values ($1, $2)', [c, 'Pirata']));
      assert.equal((await holdings(c)).profiles.length, 0);
    });

    test('the other user still sees all of their own rows afterwards', async () => {
      const b = await holdings(f.b.id);
      assert.equal(b.profiles.length, 1);
      assert.equal(b.conversations.length, 1);
      assert.equal(b.messages.length, 2);
      for (const table of ['profiles', 'conversations', 'messages']) {
        const r = await run(f.b.session, `select * from ${table}`);
        assert.equal(r.rowCount, b[table].length, table);
      }
    });
  });

  describe('requests without a signed-in user', () => {
    let f;
    before(async () => { f = await twoAccounts(); });

    const callers = [['anon key', ANON], ['authenticated role without claims', NO_CLAIMS]];
    for (const [who, caller] of callers) {
      for (const table of ['profiles', 'conversations', 'messages']) {
        test(`${who}: ${table} reads nothing, updates and deletes nothing`, async () => {
          const before = await holdings(f.a.id);
          assert.equal((await run(caller, `select * from ${table}`)).rowCount, 0);
          const col = table === 'profiles' ? 'display_name' : table === 'conversations' ? 'title' : 'content';
          assert.equal((await run(caller, `update ${table} set ${col} = 'x'`)).rowCount, 0);
          assert.equal((await run(caller, `delete from ${table}`)).rowCount, 0);
          assert.deepEqual(await holdings(f.a.id), before);
        });
      }
      test(`${who}: inserts are refused`, async () => {
        await refused(run(caller, 'insert into conversations (user_id, title) values ($1, $2)', [f.a.id, 'x']));
        await refused(run(caller, 'insert into messages (conversation_id, user_id, role, content) values ($1, $2, $3, $4)', [f.a.conv, f.a.id, 'user', 'x']));
        await refused(run(caller, 'insert into profiles (id, display_name) values ($1, $2)', [f.a.id, 'x']));
      });
    }

    test('the older per-claim setting identifies the user as well', async () => {
      const r = await as({ role: 'authenticated', claims: null }, async (q) => {
        await q(`set local request.jwt.claim.sub = ${api.escapeLiteral(f.a.id)}`);
        return q('select id from conversations');
      });
      assert.deepEqual(r.rows.map((row) => row.id), [f.a.conv]);
    });

    test('a token for an account that does not exist sees nothing', async () => {
      const r = await run(signedIn('00000000-0000-4000-8000-000000000000'), 'select * from conversations');
      assert.equal(r.rowCount, 0);
    });
  });

  describe("the signed-in user's own rows", () => {
    let a;
    before(async () => { a = await accountWithChat('Dora'); });

    test('the front end\'s reads, inserts, rename and deletes work, ids arrive as UUID text', async () => {
      const prof = await run(a.session, 'select * from profiles where id = $1', [a.id]);
      assert.equal(prof.rowCount, 1);
      assert.equal(prof.rows[0].display_name, 'Dora');

      const conv = (await run(a.session,
        `insert into conversations (user_id, title, model) values ($1, $2, $3) returning id, title, model, updated_at`,
        [a.id, 'Receta de paella', 'ardil-1'])).rows[0];
      assert.match(conv.id, UUID_RE);
      assert.ok(conv.updated_at instanceof Date);

      const meta = { latency_ms: 812, searched: true, sources: [{ url: 'https://example.com/', title: 'Ejemplo' }] };
      const msg = (await run(a.session,
        `insert into messages (conversation_id, user_id, role, content, model, metadata) values ($1, $2, $3, $4, $5, $6)
         returning id, role, content, model, created_at, metadata`,
        [conv.id, a.id, 'assistant', 'Arroz, azafrán…', 'ardil-1', meta])).rows[0];
      assert.match(msg.id, UUID_RE);
      assert.deepEqual(msg.metadata, meta);
      const plain = (await run(a.session,
        `insert into messages (conversation_id, user_id, role, content, model) values ($1, $2, 'user', 'hola', 'ardil-1')
         returning metadata`, [conv.id, a.id])).rows[0];
      assert.deepEqual(plain.metadata, {});

      assert.equal((await run(a.session, 'update conversations set title = $2 where id = $1', [conv.id, 'Paella valenciana'])).rowCount, 1);
      assert.equal((await run(a.session, 'update profiles set display_name = $2 where id = $1', [a.id, 'Dora Luz'])).rowCount, 1);
      assert.equal((await run(a.session, 'delete from messages where id = $1', [msg.id])).rowCount, 1);
      assert.equal((await run(a.session, 'delete from conversations where id = $1', [conv.id])).rowCount, 1);
    });

    test('a missing profile row is created by the user\'s own upsert, which returns the stored row', async () => {
      await admin.query('delete from profiles where id = $1', [a.id]);
      const upsert = `insert into profiles (id, email, display_name) values ($1, $2, $3)
                      on conflict (id) do update set email = excluded.email, display_name = excluded.display_name
                      returning *`;
      const created = (await run(a.session, upsert, [a.id, 'dora@example.com', 'Dora'])).rows;
      assert.equal(created.length, 1);
      assert.deepEqual(pick(created[0]), { id: a.id, email: 'dora@example.com', display_name: 'Dora' });
      const again = (await run(a.session, upsert, [a.id, 'dora@example.com', 'Dorita'])).rows[0];
      assert.equal(again.display_name, 'Dorita');
      assert.deepEqual(again.created_at, created[0].created_at);
      assert.ok(again.updated_at > created[0].updated_at, 'a change moves updated_at');
    });

    test('a message role other than user or assistant is refused', async () => {
      await assert.rejects(
        run(a.session, `insert into messages (conversation_id, user_id, role, content) values ($1, $2, 'system', 'x')`, [a.conv, a.id]),
        (err) => err.code === '23514',
      );
    });
  });

  describe('a profile row for every new account', () => {
    const cases = [
      ['e-mail sign-up with display_name', { email: 'ana@example.com', meta: { display_name: 'Ana López' } }, 'ana@example.com', 'Ana López'],
      ['Google with full_name and name', { email: 'carla@gmail.com', meta: { full_name: 'Carla Gómez', name: 'Carla' } }, 'carla@gmail.com', 'Carla Gómez'],
      ['only name', { email: 'dani@example.com', meta: { name: 'Dani' } }, 'dani@example.com', 'Dani'],
      ['blank display_name falls to full_name', { email: 'eva@example.com', meta: { display_name: '   ', full_name: 'Eva Ruiz' } }, 'eva@example.com', 'Eva Ruiz'],
      ['name with surrounding spaces', { email: 'fede@example.com', meta: { display_name: '  Fede  ' } }, 'fede@example.com', 'Fede'],
      ['no name in the metadata', { email: 'gala@example.com', meta: {} }, 'gala@example.com', null],
      ['phone account without metadata or e-mail', { email: null, phone: '34600111222', meta: null }, null, null],
      ['phone account with an empty e-mail', { email: '', phone: '34600111333', meta: { display_name: 'Hugo' } }, null, 'Hugo'],
    ];
    for (const [name, account, email, displayName] of cases) {
      test(name, async () => {
        const id = await createAccount(account);
        const profiles = (await holdings(id)).profiles.map(pick);
        assert.deepEqual(profiles, [{ id, email, display_name: displayName }]);
        const seen = await run(signedIn(id), 'select id, email, display_name from profiles');
        assert.deepEqual(seen.rows, profiles);
      });
    }
  });

  describe("the profile's e-mail follows the account's", () => {
    const changes = [
      ['a confirmed change of address', 'ana.nueva@example.com', 'ana.nueva@example.com'],
      ['an address removed', null, null],
    ];
    for (const [name, next, expected] of changes) {
      test(name, async () => {
        const id = await createAccount({ email: `cambio${seq + 1}@example.com`, meta: { display_name: 'Ana' } });
        const other = await createAccount({ meta: { display_name: 'Beto' } });
        const otherBefore = await holdings(other);
        await run(signedIn(id), 'update profiles set display_name = $2 where id = $1', [id, 'Ana María']);
        await asAuthService('update auth.users set email = $2 where id = $1', [id, next]);
        assert.deepEqual((await holdings(id)).profiles.map(pick), [{ id, email: expected, display_name: 'Ana María' }]);
        assert.deepEqual(await holdings(other), otherBefore);
      });
    }
  });

  describe("a conversation's updated_at follows its newest message", () => {
    let f;
    before(async () => { f = await twoAccounts(); });

    const updatedAt = async (conv) =>
      (await admin.query('select updated_at from conversations where id = $1', [conv])).rows[0].updated_at;
    const newest = async (conv) =>
      (await admin.query('select max(created_at) as t from messages where conversation_id = $1', [conv])).rows[0].t;
    const insertMessage = (acc, role, content, createdAt) => run(acc.session,
      createdAt
        ? 'insert into messages (conversation_id, user_id, role, content, created_at) values ($1, $2, $3, $4, $5) returning created_at'
        : 'insert into messages (conversation_id, user_id, role, content) values ($1, $2, $3, $4) returning created_at',
      createdAt ? [acc.conv, acc.id, role, content, createdAt] : [acc.conv, acc.id, role, content]);

    test('each new message moves it to that message\'s time', async () => {
      for (const [role, content] of [['user', 'otra pregunta'], ['assistant', 'otra respuesta']]) {
        const before = await updatedAt(f.a.conv);
        const created = (await insertMessage(f.a, role, content)).rows[0].created_at;
        const after = await updatedAt(f.a.conv);
        assert.ok(created > before, 'a later request has a later time');
        assert.deepEqual(after, created);
        assert.deepEqual(after, await newest(f.a.conv));
      }
    });

    test('the first message of a new conversation sets it', async () => {
      const conv = (await run(f.a.session,
        `insert into conversations (user_id, title, model) values ($1, 'Nuevo', 'ardil-1') returning id`, [f.a.id])).rows[0].id;
      const created = (await run(f.a.session,
        `insert into messages (conversation_id, user_id, role, content) values ($1, $2, 'user', 'hola') returning created_at`,
        [conv, f.a.id])).rows[0].created_at;
      assert.deepEqual(await updatedAt(conv), created);
    });

    test('a message stored with an older time leaves it at the newest', async () => {
      const before = await updatedAt(f.a.conv);
      await insertMessage(f.a, 'user', 'de ayer', new Date(Date.UTC(2000, 0, 1)));
      assert.deepEqual(await updatedAt(f.a.conv), before);
    });

    test('a rename is not activity and leaves it alone', async () => {
      const before = await updatedAt(f.a.conv);
      await run(f.a.session, 'update conversations set title = $2 where id = $1', [f.a.conv, 'Renombrado']);
      assert.deepEqual(await updatedAt(f.a.conv), before);
    });

    test("one user's messages never move another user's conversation", async () => {
      const before = await updatedAt(f.b.conv);
      await insertMessage(f.a, 'user', 'más');
      await refused(run(f.a.session,
        `insert into messages (conversation_id, user_id, role, content) values ($1, $2, 'user', 'x')`, [f.b.conv, f.a.id]));
      assert.deepEqual(await updatedAt(f.b.conv), before);
    });

    test('the list comes back newest activity first', async () => {
      const older = (await run(f.a.session,
        `insert into conversations (user_id, title) values ($1, 'Antiguo') returning id`, [f.a.id])).rows[0].id;
      await insertMessage(f.a, 'user', 'sube');
      const list = await run(f.a.session, 'select id from conversations order by updated_at desc limit 200');
      assert.equal(list.rows[0].id, f.a.conv);
      assert.ok(list.rows.some((r) => r.id === older));
    });
  });

  describe('cascades', () => {
    test("deleting a conversation deletes its messages, and only its own", async () => {
      const { a, b } = await twoAccounts();
      const other = (await run(a.session,
        `insert into conversations (user_id, title) values ($1, 'Otro') returning id`, [a.id])).rows[0].id;
      await run(a.session, `insert into messages (conversation_id, user_id, role, content) values ($1, $2, 'user', 'sigo')`, [other, a.id]);
      const bBefore = await holdings(b.id);

      assert.equal((await run(a.session, 'delete from conversations where id = $1', [a.conv])).rowCount, 1);
      const count = async (conv) =>
        Number((await admin.query('select count(*) from messages where conversation_id = $1', [conv])).rows[0].count);
      assert.equal(await count(a.conv), 0);
      assert.equal(await count(other), 1);
      assert.deepEqual(await holdings(b.id), bBefore);
    });

    test('deleting all chats in batches of ids leaves no messages behind', async () => {
      const { a, b } = await twoAccounts();
      const bBefore = await holdings(b.id);
      const ids = (await run(a.session, 'select id from conversations order by id')).rows.map((r) => r.id);
      const r = await run(a.session, 'delete from conversations where id = any($1::uuid[])', [[...ids, b.conv]]);
      assert.equal(r.rowCount, ids.length);
      const left = await holdings(a.id);
      assert.deepEqual([left.conversations.length, left.messages.length], [0, 0]);
      assert.deepEqual(await holdings(b.id), bBefore);
    });

    test("deleting an account deletes its profile, conversations and messages, nobody else's", async () => {
      const { a, b } = await twoAccounts();
      const bBefore = await holdings(b.id);
      await asAuthService('delete from auth.users where id = $1', [a.id]);
      assert.deepEqual(await holdings(a.id), { profiles: [], conversations: [], messages: [] });
      assert.deepEqual(await holdings(b.id), bBefore);
    });
  });

  describe("the front end's queries are served by indexes", () => {
    let a;
    before(async () => {
      a = await accountWithChat('Eli');
      // Enough chats for the planner's statistics to look like a real account's.
      await admin.query(`
        with c as (
          insert into conversations (user_id, title, model)
          select $1, 'Chat ' || g, 'ardil-1' from generate_series(1, 40) g returning id)
        insert into messages (conversation_id, user_id, role, content, created_at)
        select c.id, $1, case when g % 2 = 0 then 'assistant' else 'user' end, 'mensaje ' || g,
               now() - g * interval '1 minute'
        from c, generate_series(1, 25) g`, [a.id]);
      await admin.query('analyze conversations; analyze messages');
    });

    // Few rows even so, so the planner is told to avoid scans and sorts whenever an index can stand in:
    // what remains shows whether the index reads the rows in the order asked for.
    const plans = [
      ['sidebar list', 'select id, title, model, updated_at from conversations order by updated_at desc limit 200', () => [], 'conversations_user_updated_idx'],
      ['export of conversations', 'select * from conversations order by updated_at, id offset 0 limit 1000', () => [], 'conversations_user_updated_idx'],
      ['opening a chat', 'select id, role, content, model, created_at, metadata from messages where conversation_id = $1 order by created_at', (x) => [x.conv], 'messages_conversation_created_idx'],
      ['export of messages', 'select conversation_id, role, content, model, created_at from messages order by created_at, id offset 0 limit 1000', () => [], 'messages_user_created_idx'],
    ];
    for (const [name, text, params, index] of plans) {
      test(`${name} reads ${index} in order`, async () => {
        const plan = await as(a.session, async (q) => {
          for (const kind of ['seqscan', 'bitmapscan', 'sort']) await q(`set local enable_${kind} = off`);
          return (await q(`explain (costs off) ${text}`, params(a))).rows.map((r) => r['QUERY PLAN']).join('\n');
        });
        assert.match(plan, new RegExp(`Index Scan.* using ${index}`), plan);
        assert.doesNotMatch(plan, /Seq Scan|Sort/, plan);
      });
    }
  });
});
