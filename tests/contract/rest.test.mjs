// REST over the wire with the real client library, for one signed-in user: select lists, filters (eq, in
// with quoting and 100 ids), orders, limit and ranges (2,345 messages in pages of 1000), single and
// maybeSingle with PGRST116, insert / update / upsert / delete with returned rows, the data rules the
// front end relies on (profile at sign-up, updated_at following the newest message, cascade), and the
// hosted service's error codes.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { ROOT } from '../support/server.mjs';
import { startStack, makeClient, newUser, raw, randomUUID, UUID_RE, REST_TIME_RE } from './lib.mjs';

const CONV_COLS = 'id,title,model,updated_at';

/** Column lists of the hosted deployment's tables, read from its migrations ({} when there are none). */
function hostedColumns() {
  const dir = path.join(ROOT, 'supabase/migrations');
  if (!existsSync(dir)) return {};
  const sql = readdirSync(dir).filter((f) => f.endsWith('.sql')).sort().map((f) => readFileSync(path.join(dir, f), 'utf8')).join('\n');
  const out = {};
  for (const m of sql.matchAll(/create table public\.(\w+)\s*\(([\s\S]*?)\n\);/gi)) {
    out[m[1]] = m[2].split('\n').map((l) => l.trim().match(/^([a-z_][a-z0-9_]*)\s/i)?.[1])
      .filter((n) => n && !/^(constraint|primary|unique|foreign|check)$/i.test(n));
  }
  return out;
}
const MSG_COLS = 'id,role,content,model,created_at,metadata';

function assertRestError(res, status, code, message) {
  assert.ok(res.error, `expected ${code}, got data ${JSON.stringify(res.data)?.slice(0, 200)}`);
  assert.equal(res.status, status, `status for ${code}: ${JSON.stringify(res.error)}`);
  assert.equal(res.error.code, code, JSON.stringify(res.error));
  if (message instanceof RegExp) assert.match(res.error.message, message);
  else if (message !== undefined) assert.equal(res.error.message, message);
  assert.deepEqual(Object.keys(res.error).sort(), ['code', 'details', 'hint', 'message'], 'error body members');
}

describe('REST for one user', () => {
  let stack, me, sb;
  const newConv = async (title, model = 'ardil-1') => {
    const r = await sb.from('conversations').insert({ user_id: me.user.id, title, model }).select(CONV_COLS).single();
    assert.equal(r.error, null, JSON.stringify(r.error));
    return r.data;
  };
  const newMsg = async (conversation_id, content, extra = {}) => {
    const r = await sb.from('messages')
      .insert({ conversation_id, user_id: me.user.id, role: 'user', content, model: 'ardil-1', ...extra })
      .select(MSG_COLS).single();
    assert.equal(r.error, null, JSON.stringify(r.error));
    return r.data;
  };

  before(async () => {
    stack = await startStack();
    me = await newUser(stack, { name: 'Lucía Pérez' });
    sb = me.client;
  });
  after(async () => { await stack?.stop(); });

  it('the profile made at sign-up is read whole with select("*") and with a select list', async () => {
    const all = await sb.from('profiles').select('*').eq('id', me.user.id).single();
    assert.equal(all.error, null);
    assert.equal(all.data.id, me.user.id);
    assert.equal(all.data.email, me.email);
    assert.equal(all.data.display_name, 'Lucía Pérez');
    const one = await sb.from('profiles').select('display_name').eq('id', me.user.id).maybeSingle();
    assert.deepEqual(one.data, { display_name: 'Lucía Pérez' });
  });

  it('an insert answers 201 with the stored row: text UUID id, database time with microseconds', async () => {
    const r = await sb.from('conversations').insert({ user_id: me.user.id, title: 'Receta de paella', model: 'ardil-1' })
      .select(CONV_COLS).single();
    assert.equal(r.error, null);
    assert.equal(r.status, 201);
    assert.deepEqual(Object.keys(r.data), ['id', 'title', 'model', 'updated_at']);
    assert.match(r.data.id, UUID_RE);
    assert.equal(r.data.title, 'Receta de paella');
    assert.match(r.data.updated_at, REST_TIME_RE);

    const plain = await sb.from('conversations').insert({ user_id: me.user.id, title: 'Sin respuesta' });
    assert.equal(plain.error, null);
    assert.equal(plain.status, 201);
    assert.equal(plain.data, null);

    const arr = await sb.from('conversations').insert({ user_id: me.user.id, title: 'Lista' }).select('id,title');
    assert.equal(arr.status, 201);
    assert.ok(Array.isArray(arr.data) && arr.data.length === 1 && arr.data[0].title === 'Lista');
  });

  it('a message keeps its metadata as JSON and the conversation\'s updated_at follows it', async () => {
    const c = await newConv('Metadatos');
    const metadata = {
      latency_ms: 1234, searched: true, sources: [{ url: 'https://example.com/a?b=1', title: 'Ejemplo «A»' }],
      attachments: [{ name: 'notas.txt', type: 'text/plain', size: 12, kind: 'text' }], nested: { n: null, f: 1.5 },
    };
    const m = await newMsg(c.id, 'Hola, ¿qué tal? 😀', { role: 'assistant', metadata });
    assert.deepEqual(Object.keys(m), ['id', 'role', 'content', 'model', 'created_at', 'metadata']);
    assert.match(m.id, UUID_RE);
    assert.match(m.created_at, REST_TIME_RE);
    assert.equal(m.content, 'Hola, ¿qué tal? 😀');
    assert.deepEqual(m.metadata, metadata);
    const plain = await newMsg(c.id, 'sin metadatos');

    const after = await sb.from('conversations').select(CONV_COLS).eq('id', c.id).single();
    assert.equal(after.data.updated_at, plain.created_at);
    assert.ok(plain.created_at >= m.created_at, 'created_at does not sort as text');

    const byTime = await sb.from('messages').select('id').eq('created_at', m.created_at).eq('conversation_id', c.id);
    assert.equal(byTime.error, null);
    assert.deepEqual(byTime.data, [{ id: m.id }]);
  });

  it('a message stored without metadata reads back empty metadata (null or {}), the same on insert and on read', async () => {
    const c = await newConv('Sin metadatos');
    const m = await newMsg(c.id, 'hola');
    assert.ok(m.metadata === null || (typeof m.metadata === 'object' && Object.keys(m.metadata).length === 0), JSON.stringify(m.metadata));
    const back = await sb.from('messages').select('metadata').eq('id', m.id).single();
    assert.deepEqual(back.data.metadata, m.metadata);
  });

  it('columns come back in select-list order; "*" gives every column', async () => {
    const c = await newConv('Orden de columnas');
    const r = await sb.from('conversations').select('updated_at, title,id').eq('id', c.id).single();
    assert.deepEqual(Object.keys(r.data), ['updated_at', 'title', 'id']);
    const all = await sb.from('conversations').select('*').eq('id', c.id).single();
    for (const k of ['id', 'user_id', 'title', 'model', 'updated_at']) assert.ok(k in all.data, `* lacks ${k}`);
    assert.equal(all.data.user_id, me.user.id);
  });

  it('select("*") gives each table\'s columns in the order of the hosted deployment\'s tables', async () => {
    const c = await newConv('columnas');
    await newMsg(c.id, 'columnas');
    const hosted = hostedColumns();
    const required = {
      profiles: ['id', 'email', 'display_name'],
      conversations: ['id', 'user_id', 'title', 'model', 'updated_at'],
      messages: ['id', 'conversation_id', 'user_id', 'role', 'content', 'model', 'created_at', 'metadata'],
    };
    for (const [t, cols] of Object.entries(required)) {
      const r = await sb.from(t).select('*').limit(1).single();
      assert.equal(r.error, null, `${t}: ${JSON.stringify(r.error)}`);
      const keys = Object.keys(r.data);
      assert.equal(keys[0], 'id');
      for (const k of cols) assert.ok(keys.includes(k), `${t} lacks ${k}: ${keys}`);
      if (hosted[t]) assert.deepEqual(keys, hosted[t], `${t} differs from the hosted table`);
    }
  });

  it('renaming a chat does not move it in the list; a message stored late with an older time does not move it back', async () => {
    const c = await newConv('sin mover');
    const m = await newMsg(c.id, 'ahora');
    const t0 = (await sb.from('conversations').select('updated_at').eq('id', c.id).single()).data.updated_at;
    assert.equal(t0, m.created_at);
    assert.equal((await sb.from('conversations').update({ title: 'renombrada' }).eq('id', c.id)).error, null);
    const t1 = (await sb.from('conversations').select('updated_at').eq('id', c.id).single()).data.updated_at;
    assert.equal(t1, t0, 'a rename changed updated_at');
    const late = await sb.from('messages').insert({ conversation_id: c.id, user_id: me.user.id, role: 'user', content: 'antigua', created_at: '2020-01-01T00:00:00+00:00' }).select('created_at').single();
    assert.equal(late.error, null, JSON.stringify(late.error));
    assert.equal(late.data.created_at, '2020-01-01T00:00:00.000000+00:00');
    const t2 = (await sb.from('conversations').select('updated_at').eq('id', c.id).single()).data.updated_at;
    assert.equal(t2, t0, 'an older message moved the chat back');
  });

  const awkward = [
    'v1.2.3', 'dos  espacios', 'a+b=c&d', 'coma, y (paréntesis)', 'comillas "dobles" y \'simples\'',
    'ñandú 😀 ☕', "'; drop table conversations; --", '100% seguro', 'eq.x', 'null', ' borde ',
  ];
  it('eq matches text exactly, whatever characters it holds', async () => {
    const made = [];
    for (const t of awkward) made.push(await newConv(t));
    for (const [i, t] of awkward.entries()) {
      const r = await sb.from('conversations').select('id,title').eq('title', t);
      assert.equal(r.error, null, `eq ${JSON.stringify(t)}: ${JSON.stringify(r.error)}`);
      assert.deepEqual(r.data, [{ id: made[i].id, title: t }], `eq ${JSON.stringify(t)}`);
    }
  });

  it('in matches quoted items with commas and parentheses', async () => {
    const titles = ['in:a,b', 'in:c(d)', 'in:e)f', 'in: con espacio', 'in:fuera'];
    const made = {};
    for (const t of titles) made[t] = (await newConv(t)).id;
    const want = titles.slice(0, 4);
    const r = await sb.from('conversations').select('id,title').in('title', want).order('title');
    assert.equal(r.error, null, JSON.stringify(r.error));
    assert.deepEqual(r.data.map((x) => x.title), [...want].sort());
  });

  it('in with 100 ids reads, and deletes, exactly those rows', async () => {
    const rows = Array.from({ length: 100 }, (_, i) => ({ user_id: me.user.id, title: `cien ${String(i).padStart(3, '0')}`, model: 'ardil-1' }));
    const ins = await sb.from('conversations').insert(rows).select('id,title');
    assert.equal(ins.error, null, JSON.stringify(ins.error));
    assert.equal(ins.data.length, 100);
    const ids = ins.data.map((r) => r.id);
    const got = await sb.from('conversations').select('id').in('id', ids);
    assert.equal(got.error, null);
    assert.deepEqual(got.data.map((r) => r.id).sort(), [...ids].sort());
    const narrowed = await sb.from('conversations').select('id').in('id', ids).eq('title', 'cien 042');
    assert.deepEqual(narrowed.data, [{ id: ids[42] }]);
    const del = await sb.from('conversations').delete().in('id', ids.slice(0, 50));
    assert.equal(del.error, null);
    assert.equal(del.status, 204);
    const left = await sb.from('conversations').select('id').in('id', ids);
    assert.deepEqual(left.data.map((r) => r.id).sort(), ids.slice(50).sort());
  });

  it('several orders, limit and range', async () => {
    const rows = [['b', 'o1'], ['a', 'o2'], ['b', 'o3'], ['a', 'o4'], ['c', 'o5']].map(([model, t]) => ({ user_id: me.user.id, title: `orden ${t}`, model }));
    const ins = await sb.from('conversations').insert(rows).select('id');
    assert.equal(ins.error, null);
    const ids = ins.data.map((r) => r.id);
    const q = () => sb.from('conversations').select('title,model').in('id', ids);
    const r = await q().order('model', { ascending: true }).order('title', { ascending: false });
    assert.deepEqual(r.data.map((x) => x.title), ['orden o4', 'orden o2', 'orden o3', 'orden o1', 'orden o5']);
    const lim = await q().order('title').limit(2);
    assert.deepEqual(lim.data.map((x) => x.title), ['orden o1', 'orden o2']);
    const rng = await q().order('title').range(1, 3);
    assert.deepEqual(rng.data.map((x) => x.title), ['orden o2', 'orden o3', 'orden o4']);
    const past = await q().order('title').range(10, 20);
    assert.deepEqual(past.data, []);
  });

  it('the list of conversations comes newest first by updated_at', async () => {
    const a = await newConv('viejo');
    const b = await newConv('nuevo');
    await newMsg(a.id, 'mueve a al frente');
    const r = await sb.from('conversations').select(CONV_COLS).in('id', [a.id, b.id]).order('updated_at', { ascending: false }).limit(200);
    assert.deepEqual(r.data.map((x) => x.id), [a.id, b.id]);
  });

  it('2,345 messages are read in pages of 1000, each exactly once, in created_at order', async () => {
    const c = await newConv('Largo');
    const N = 2345;
    for (let start = 0; start < N; start += 469) {
      const batch = [];
      for (let i = start; i < Math.min(N, start + 469); i++) {
        batch.push({ conversation_id: c.id, user_id: me.user.id, role: i % 2 ? 'assistant' : 'user', content: `m${String(i).padStart(4, '0')}`, model: 'ardil-1' });
      }
      const r = await sb.from('messages').insert(batch);
      assert.equal(r.error, null, JSON.stringify(r.error));
      assert.equal(r.status, 201);
    }
    const seen = [];
    const sizes = [];
    for (let from = 0; ; from += 1000) {
      const r = await sb.from('messages').select(MSG_COLS).eq('conversation_id', c.id)
        .order('created_at', { ascending: true }).order('id', { ascending: true }).range(from, from + 999);
      assert.equal(r.error, null, JSON.stringify(r.error));
      sizes.push(r.data.length);
      seen.push(...r.data);
      if (r.data.length < 1000) break;
    }
    assert.deepEqual(sizes, [1000, 1000, 345]);
    assert.equal(new Set(seen.map((m) => m.id)).size, N);
    assert.equal(new Set(seen.map((m) => m.content)).size, N);
    for (let i = 1; i < seen.length; i++) assert.ok(seen[i - 1].created_at <= seen[i].created_at, `order broken at ${i}`);
  });

  it('single(): one row is an object; zero or two rows are PGRST116 with the row count', async () => {
    const c = await newConv('único');
    const one = await sb.from('conversations').select('id').eq('id', c.id).single();
    assert.deepEqual(one.data, { id: c.id });
    const zero = await sb.from('conversations').select('id').eq('id', randomUUID()).single();
    assertRestError(zero, 406, 'PGRST116', 'Cannot coerce the result to a single JSON object');
    assert.equal(zero.error.details, 'The result contains 0 rows');
    assert.equal(zero.error.hint, null);
    await newConv('doble');
    await newConv('doble');
    const two = await sb.from('conversations').select('id').eq('title', 'doble').single();
    assertRestError(two, 406, 'PGRST116', 'Cannot coerce the result to a single JSON object');
    assert.equal(two.error.details, 'The result contains 2 rows');
  });

  it('maybeSingle(): none is null, one is the row, two is the client\'s PGRST116', async () => {
    const none = await sb.from('conversations').select('id').eq('id', randomUUID()).maybeSingle();
    assert.equal(none.error, null);
    assert.equal(none.data, null);
    const c = await newConv('quizá');
    const one = await sb.from('conversations').select('title').eq('id', c.id).maybeSingle();
    assert.deepEqual(one.data, { title: 'quizá' });
    const two = await sb.from('conversations').select('id').eq('title', 'doble').maybeSingle();
    assert.equal(two.status, 406);
    assert.equal(two.error.code, 'PGRST116');
  });

  it('a write with single() that touches two rows is refused with PGRST116 and rolled back', async () => {
    const rows = [{ user_id: me.user.id, title: 'rollback-1' }, { user_id: me.user.id, title: 'rollback-2' }];
    const r = await sb.from('conversations').insert(rows).select('id').single();
    assertRestError(r, 406, 'PGRST116');
    const left = await sb.from('conversations').select('id').in('title', ['rollback-1', 'rollback-2']);
    assert.deepEqual(left.data, []);
    const u = await sb.from('conversations').update({ title: 'doble-cambiado' }).eq('title', 'doble').select('id').single();
    assertRestError(u, 406, 'PGRST116');
    const still = await sb.from('conversations').select('id').eq('title', 'doble');
    assert.equal(still.data.length, 2);
  });

  it('update: 204 without body; with select the changed rows; only named columns change', async () => {
    const c = await newConv('Antes', 'modelo-x');
    const r = await sb.from('conversations').update({ title: 'Después' }).eq('id', c.id);
    assert.equal(r.error, null);
    assert.equal(r.status, 204);
    assert.equal(r.data, null);
    const now = await sb.from('conversations').select('title,model').eq('id', c.id).single();
    assert.deepEqual(now.data, { title: 'Después', model: 'modelo-x' });
    const rep = await sb.from('conversations').update({ title: 'Otra vez' }).eq('id', c.id).select('id,title');
    assert.equal(rep.status, 200);
    assert.deepEqual(rep.data, [{ id: c.id, title: 'Otra vez' }]);
    const none = await sb.from('conversations').update({ title: 'nadie' }).eq('id', randomUUID());
    assert.equal(none.error, null);
    assert.equal(none.status, 204);
  });

  it('upsert: 201 when it inserts, 200 when it merges into the existing row', async () => {
    const ins = await sb.from('conversations').upsert({ user_id: me.user.id, title: 'Upsert', model: 'm-1' }).select().single();
    assert.equal(ins.error, null, JSON.stringify(ins.error));
    assert.equal(ins.status, 201);
    const merged = await sb.from('conversations').upsert({ id: ins.data.id, user_id: me.user.id, title: 'Upsert 2' }).select().single();
    assert.equal(merged.error, null, JSON.stringify(merged.error));
    assert.equal(merged.status, 200);
    assert.equal(merged.data.title, 'Upsert 2');
    assert.equal(merged.data.model, 'm-1');

    const prof = await sb.from('profiles').upsert({ id: me.user.id, email: me.email, display_name: 'Lucía' }).select().single();
    assert.equal(prof.error, null, JSON.stringify(prof.error));
    assert.equal(prof.status, 200);
    assert.equal(prof.data.display_name, 'Lucía');
    const maybe = await sb.from('profiles').upsert({ id: me.user.id, display_name: 'Lucía P.' }).select().maybeSingle();
    assert.equal(maybe.error, null);
    assert.equal(maybe.data.display_name, 'Lucía P.');
    assert.equal(maybe.data.email, me.email);
  });

  it('deleting a conversation deletes its messages', async () => {
    const c = await newConv('Para borrar');
    await newMsg(c.id, 'uno');
    await newMsg(c.id, 'dos');
    const d = await sb.from('conversations').delete().eq('id', c.id);
    assert.equal(d.error, null);
    assert.equal(d.status, 204);
    const conv = await sb.from('conversations').select('id').eq('id', c.id);
    assert.deepEqual(conv.data, []);
    const msgs = await sb.from('messages').select('id').eq('conversation_id', c.id);
    assert.deepEqual(msgs.data, []);
    const rep = await sb.from('conversations').delete().eq('id', (await newConv('con vuelta')).id).select('title');
    assert.equal(rep.status, 200);
    assert.deepEqual(rep.data, [{ title: 'con vuelta' }]);
  });

  const errors = [
    { name: 'unknown table', q: (c) => c.from('nope').select('*'), status: 404, code: 'PGRST205', message: "Could not find the table 'public.nope' in the schema cache" },
    { name: 'unknown column in select', q: (c) => c.from('conversations').select('id,nope'), status: 400, code: '42703', message: 'column conversations.nope does not exist' },
    { name: 'unknown column in a filter', q: (c) => c.from('conversations').select('id').eq('nope', 1), status: 400, code: '42703', message: 'column conversations.nope does not exist' },
    { name: 'unknown column in order', q: (c) => c.from('messages').select('id').order('nope'), status: 400, code: '42703', message: 'column messages.nope does not exist' },
    { name: 'SQL in a select list', q: (c) => c.from('conversations').select('id,title from profiles;--'), status: 400 },
    { name: 'SQL in an order', q: (c) => c.from('conversations').select('id').order('title; drop table messages'), status: 400 },
    { name: 'unknown filter operator', q: (c) => c.from('conversations').select('id').filter('title', 'zz', 'x'), status: 400, code: 'PGRST100' },
    { name: 'unknown column in a write', q: (c, me) => c.from('conversations').insert({ user_id: me.user.id, title: 't', nope: 1 }), status: 400, code: 'PGRST204', message: "Could not find the 'nope' column of 'conversations' in the schema cache" },
    { name: 'a value that is not a uuid', q: (c) => c.from('conversations').select('id').eq('id', 'abc'), status: 400, code: '22P02', message: 'invalid input syntax for type uuid: "abc"' },
    { name: 'a missing required column', q: (c, me) => c.from('conversations').insert({ user_id: me.user.id, model: 'x' }), status: 400, code: '23502', message: 'null value in column "title" of relation "conversations" violates not-null constraint' },
    { name: 'a message in a conversation that does not exist', q: (c, me) => c.from('messages').insert({ conversation_id: randomUUID(), user_id: me.user.id, role: 'user', content: 'x' }), status: 403, code: '42501', message: 'new row violates row-level security policy for table "messages"' },
    { name: 'delete without a filter', q: (c) => c.from('messages').delete(), status: 400, code: '21000', message: 'DELETE requires a WHERE clause' },
    { name: 'update without a filter', q: (c) => c.from('conversations').update({ title: 'todas' }), status: 400, code: '21000', message: 'UPDATE requires a WHERE clause' },
  ];
  for (const e of errors) {
    it(`error: ${e.name}`, async () => {
      const res = await e.q(sb, me);
      if (e.code) assertRestError(res, e.status, e.code, e.message);
      else {
        assert.ok(res.error, 'accepted');
        assert.equal(res.status, e.status);
      }
    });
  }

  it('error: a plain insert of an existing id is a duplicate key', async () => {
    const c = await newConv('duplicado');
    const r = await sb.from('conversations').insert({ id: c.id, user_id: me.user.id, title: 'otra' });
    assertRestError(r, 409, '23505', /^duplicate key value violates unique constraint/);
    const still = await sb.from('conversations').select('title').eq('id', c.id).single();
    assert.equal(still.data.title, 'duplicado');
  });

  it('error: a schema other than public', async () => {
    const other = makeClient(stack, { schema: 'auth' });
    await other.auth.signInWithPassword({ email: me.email, password: me.password });
    const known = await other.from('conversations').select('*');
    assertRestError(known, 406, 'PGRST106', 'Invalid schema: auth');
    const r = await other.from('users').select('*');
    assertRestError(r, 406, 'PGRST106', 'Invalid schema: auth');
    const w = await other.from('users').insert({ id: randomUUID() });
    assertRestError(w, 406, 'PGRST106', 'Invalid schema: auth');
  });

  it('error: a body that is not JSON', async () => {
    const r = await raw(stack, 'POST', '/rest/v1/conversations', {
      bearer: me.session.access_token, headers: { 'Content-Profile': 'public' }, body: '{"title": ',
    });
    assert.equal(r.status, 400);
    assert.equal(r.json.code, 'PGRST102');
    assert.equal(r.json.message, 'Empty or invalid json');
  });

  it('after every refused request the tables still answer', async () => {
    for (const t of ['profiles', 'conversations', 'messages']) {
      const r = await sb.from(t).select('*').limit(1);
      assert.equal(r.error, null, `${t}: ${JSON.stringify(r.error)}`);
    }
  });

  it('headers: Content-Range and the JSON media type as the hosted service sends them', async () => {
    const h = { 'Accept-Profile': 'public' };
    for (const t of ['h1', 'h2', 'h3']) await newConv(t);
    const some = await raw(stack, 'GET', '/rest/v1/conversations?select=id&limit=2&offset=1', { bearer: me.session.access_token, headers: h });
    assert.equal(some.status, 200);
    assert.equal(some.headers.get('content-type'), 'application/json; charset=utf-8');
    assert.equal(some.headers.get('content-range'), '1-2/*');
    const none = await raw(stack, 'GET', `/rest/v1/conversations?select=id&id=eq.${randomUUID()}`, { bearer: me.session.access_token, headers: h });
    assert.equal(none.headers.get('content-range'), '*/*');
    assert.equal(none.text, '[]');
    const obj = await raw(stack, 'GET', `/rest/v1/profiles?select=id&id=eq.${me.user.id}`, {
      bearer: me.session.access_token, headers: { ...h, Accept: 'application/vnd.pgrst.object+json' },
    });
    assert.equal(obj.headers.get('content-type'), 'application/vnd.pgrst.object+json; charset=utf-8');
    assert.deepEqual(obj.json, { id: me.user.id });
    const w = { bearer: me.session.access_token, headers: { 'Content-Profile': 'public' } };
    const post = await raw(stack, 'POST', '/rest/v1/conversations', { ...w, body: { user_id: me.user.id, title: 'cabeceras' } });
    assert.equal(post.status, 201);
    assert.equal(post.headers.get('content-range'), '*/*');
    assert.equal(post.text, '');
    const id = (await sb.from('conversations').select('id').eq('title', 'cabeceras').single()).data.id;
    const patch = await raw(stack, 'PATCH', `/rest/v1/conversations?id=eq.${id}`, { ...w, body: { title: 'cabeceras 2' } });
    assert.equal(patch.status, 204);
    assert.equal(patch.headers.get('content-range'), '0-0/*');
    const rep = await raw(stack, 'POST', '/rest/v1/conversations?select=title', {
      bearer: me.session.access_token, headers: { 'Content-Profile': 'public', Prefer: 'return=representation' },
      body: [{ user_id: me.user.id, title: 'r1' }, { user_id: me.user.id, title: 'r2' }],
    });
    assert.equal(rep.status, 201);
    assert.deepEqual(rep.json, [{ title: 'r1' }, { title: 'r2' }]);
  });
});

describe('the data pane: reading whole tables in pages of 1000 and deleting in batches of 100', () => {
  let stack, me, sb;
  before(async () => {
    stack = await startStack();
    me = await newUser(stack, { name: 'Exporta' });
    sb = me.client;
  });
  after(async () => { await stack?.stop(); });

  /** The data pane's fetchAll: ascending orders, ranges of 1000 until a short page. */
  async function fetchAll(table, columns, order) {
    const rows = [];
    const sizes = [];
    for (let start = 0; ; start += 1000) {
      let q = sb.from(table).select(columns);
      for (const col of order) q = q.order(col, { ascending: true });
      const r = await q.range(start, start + 999);
      assert.equal(r.error, null, JSON.stringify(r.error));
      sizes.push(r.data.length);
      rows.push(...r.data);
      if (r.data.length < 1000) break;
    }
    return { rows, sizes };
  }

  /** True when rows ascend by the first column, ties broken by the next (text comparison, as UUIDs and times sort). */
  function sortedBy(rows, cols) {
    for (let i = 1; i < rows.length; i++) {
      for (const c of cols) {
        if (rows[i - 1][c] < rows[i][c]) break;
        if (rows[i - 1][c] > rows[i][c]) return false;
      }
    }
    return true;
  }

  it('exactly 1000 messages take two pages, the second empty', async () => {
    const c = await sb.from('conversations').insert({ user_id: me.user.id, title: 'mil' }).select('id').single();
    const rows = Array.from({ length: 1000 }, (_, i) => ({ conversation_id: c.data.id, user_id: me.user.id, role: 'user', content: `k${i}` }));
    for (let i = 0; i < 1000; i += 500) assert.equal((await sb.from('messages').insert(rows.slice(i, i + 500))).error, null);
    const { rows: got, sizes } = await fetchAll('messages', 'conversation_id,role,content,model,created_at', ['created_at', 'id']);
    assert.deepEqual(sizes, [1000, 0]);
    assert.equal(new Set(got.map((m) => m.content)).size, 1000);
    assert.deepEqual(Object.keys(got[0]), ['conversation_id', 'role', 'content', 'model', 'created_at']);
  });

  it('2,345 messages across chats are read in three pages (1000, 1000, 345) in created_at, id order', async () => {
    const convs = await sb.from('conversations').insert([1, 2, 3].map((n) => ({ user_id: me.user.id, title: `export ${n}` }))).select('id');
    assert.equal(convs.error, null);
    const rows = Array.from({ length: 1345 }, (_, i) => ({ conversation_id: convs.data[i % 3].id, user_id: me.user.id, role: 'assistant', content: `e${i}` }));
    for (let i = 0; i < rows.length; i += 500) assert.equal((await sb.from('messages').insert(rows.slice(i, i + 500))).error, null);
    const msgs = await fetchAll('messages', 'id,conversation_id,role,content,model,created_at', ['created_at', 'id']);
    assert.deepEqual(msgs.sizes, [1000, 1000, 345]);
    assert.equal(new Set(msgs.rows.map((m) => m.id)).size, 2345);
    assert.ok(sortedBy(msgs.rows, ['created_at', 'id']), 'pages are not in created_at, id order');
    const conv = await fetchAll('conversations', '*', ['updated_at', 'id']);
    assert.equal(conv.rows.length, 4);
    assert.ok(sortedBy(conv.rows, ['updated_at', 'id']));
  });

  it('deleting 250 chats in batches of 100 ids removes them and all their messages', async () => {
    const rows = Array.from({ length: 247 }, (_, i) => ({ user_id: me.user.id, title: `borrar ${i}` }));
    assert.equal((await sb.from('conversations').insert(rows)).error, null);
    const { rows: ids } = await fetchAll('conversations', 'id', ['id']);
    assert.equal(ids.length, 251);
    for (let i = 0; i < ids.length; i += 100) {
      const d = await sb.from('conversations').delete().in('id', ids.slice(i, i + 100).map((r) => r.id));
      assert.equal(d.error, null, JSON.stringify(d.error));
    }
    assert.deepEqual((await fetchAll('conversations', 'id', ['id'])).sizes, [0]);
    assert.deepEqual((await fetchAll('messages', 'id', ['created_at', 'id'])).sizes, [0]);
  });
});

describe('robustness of the REST side', () => {
  let stack, me, sb, conv;
  before(async () => {
    stack = await startStack();
    me = await newUser(stack, { name: 'Robusta' });
    sb = me.client;
    conv = (await sb.from('conversations').insert({ user_id: me.user.id, title: 'base' }).select('id').single()).data.id;
  });
  after(async () => { await stack?.stop(); });

  it('40 inserts at once from two users all land, each with its own id', async () => {
    const other = await newUser(stack, { name: 'Otra' });
    const oc = (await other.client.from('conversations').insert({ user_id: other.user.id, title: 'paralelo' }).select('id').single()).data.id;
    const jobs = [];
    for (let i = 0; i < 20; i++) {
      jobs.push(sb.from('messages').insert({ conversation_id: conv, user_id: me.user.id, role: 'user', content: `p${i}` }).select('id').single());
      jobs.push(other.client.from('messages').insert({ conversation_id: oc, user_id: other.user.id, role: 'user', content: `q${i}` }).select('id').single());
    }
    const res = await Promise.all(jobs);
    for (const r of res) assert.equal(r.error, null, JSON.stringify(r.error));
    assert.equal(new Set(res.map((r) => r.data.id)).size, 40);
    assert.equal((await sb.from('messages').select('id').eq('conversation_id', conv)).data.length, 20);
    assert.equal((await other.client.from('messages').select('id').eq('conversation_id', oc)).data.length, 20);
  });

  it('in with an empty list matches nothing', async () => {
    const r = await sb.from('messages').select('id').in('conversation_id', []);
    assert.equal(r.error, null, JSON.stringify(r.error));
    assert.deepEqual(r.data, []);
  });

  it('a role other than "user" or "assistant" is refused by the check constraint', async () => {
    const r = await sb.from('messages').insert({ conversation_id: conv, user_id: me.user.id, role: 'system', content: 'x' });
    assertRestError(r, 400, '23514', 'new row for relation "messages" violates check constraint "messages_role_check"');
  });

  const badBodies = [
    ['a JSON string', '"hola"'],
    ['a number', '42'],
    ['null', 'null'],
    ['an array of numbers', '[1,2,3]'],
    ['a value of the wrong type for a text column', JSON.stringify({ user_id: 'x', title: { a: 1 } })],
    ['deeply nested arrays', '['.repeat(100000) + ']'.repeat(100000)],
    ['an unterminated deep nesting', '{"a":'.repeat(50000)],
  ];
  for (const [name, body] of badBodies) {
    it(`a write body of ${name} is refused with a 4xx and the server keeps serving`, async () => {
      const r = await raw(stack, 'POST', '/rest/v1/conversations', { bearer: me.session.access_token, headers: { 'Content-Profile': 'public' }, body });
      assert.ok(r.status >= 400 && r.status < 500, `status ${r.status}: ${r.text.slice(0, 200)}`);
      const alive = await sb.from('conversations').select('id').eq('id', conv);
      assert.equal(alive.error, null, 'the server stopped answering');
    });
  }

  it('deeply nested metadata is either stored or refused, never a crash', async () => {
    const depth = 20000;
    const meta = '{"a":'.repeat(depth) + '{}' + '}'.repeat(depth);
    const body = JSON.stringify({ conversation_id: conv, user_id: me.user.id, role: 'user', content: 'hondo', metadata: 0 }).replace('"metadata":0', `"metadata":${meta}`);
    const r = await raw(stack, 'POST', '/rest/v1/messages', { bearer: me.session.access_token, headers: { 'Content-Profile': 'public' }, body });
    assert.ok(r.status === 201 || (r.status >= 400 && r.status < 500), `status ${r.status}`);
    const back = await raw(stack, 'GET', `/rest/v1/messages?select=id,metadata&conversation_id=eq.${conv}&content=eq.hondo`, { bearer: me.session.access_token, headers: { 'Accept-Profile': 'public' } });
    assert.ok(back.status < 500, `reading it back: ${back.status}`);
    const alive = await sb.from('messages').select('id').eq('conversation_id', conv).limit(1);
    assert.equal(alive.error, null, 'the server stopped answering');
  });

  const badQueries = [
    ['limit that is not a number', 'select=id&limit=abc', 'PGRST100'],
    ['order with an unknown direction', 'select=id&order=title.sideways', 'PGRST100'],
    ['in list without its closing parenthesis', 'select=id&id=in.(a,b', 'PGRST100'],
    ['filter without an operator', 'select=id&title=hola', 'PGRST100'],
    ['empty item in a select list', 'select=id,,title', 'PGRST100'],
    ['bad percent-encoding', 'select=id&title=eq.%ZZ'],
    ['negative offset', 'select=id&offset=-5'],
    ['a select list of 1000 columns', `select=${Array(1000).fill('id').join(',')}`],
    ['an address over 16 KiB (may be refused as too long)', `select=${Array(5000).fill('id').join(',')}`],
    ['a column name that is not UTF-8', 'select=id,%FF%FE'],
    ['a filter value that is not UTF-8', 'select=id&title=eq.%C3%28'],
    ['an order column that is not UTF-8', 'select=id&order=%FF.asc'],
  ];
  for (const [name, q, code] of badQueries) {
    it(`a query with ${name} is answered without a server fault`, async () => {
      const r = await raw(stack, 'GET', `/rest/v1/conversations?${q}`, { bearer: me.session.access_token, headers: { 'Accept-Profile': 'public' } });
      assert.ok(r.status < 500, `status ${r.status}: ${r.text.slice(0, 200)}`);
      if (r.status >= 400 && r.status !== 414) assert.equal(typeof r.json?.code, 'string', `the error is not JSON: ${r.text.slice(0, 200)}`);
      if (code) {
        assert.equal(r.status, 400, r.text);
        assert.equal(r.json?.code, code, r.text);
      }
      const alive = await sb.from('conversations').select('id').eq('id', conv);
      assert.equal(alive.error, null, 'the server stopped answering');
    });
  }

  it('text with a broken surrogate pair (a title cut inside an emoji) is stored or refused, never a fault', async () => {
    const title = `${'x'.repeat(47)}\ud83d`;
    const r = await raw(stack, 'POST', '/rest/v1/conversations?select=title', {
      bearer: me.session.access_token, headers: { 'Content-Profile': 'public', Prefer: 'return=representation' },
      body: `{"user_id":"${me.user.id}","title":"${title}"}`,
    });
    assert.ok(r.status === 201 || (r.status >= 400 && r.status < 500), `status ${r.status}`);
    const ok = await raw(stack, 'POST', '/rest/v1/conversations?select=title', {
      bearer: me.session.access_token, headers: { 'Content-Profile': 'public', Prefer: 'return=representation' },
      body: `{"user_id":"${me.user.id}","title":"emoji \ud83d\ude00 y e\u00f1e"}`,
    });
    assert.equal(ok.status, 201);
    assert.deepEqual(ok.json, [{ title: 'emoji 😀 y eñe' }]);
  });

  it('filters on one column are ANDed', async () => {
    const r = await sb.from('conversations').select('id').eq('title', 'base').eq('title', 'otra');
    assert.deepEqual(r.data, []);
    const s2 = await sb.from('conversations').select('id').eq('title', 'base').eq('id', conv);
    assert.deepEqual(s2.data, [{ id: conv }]);
  });

  it('a hundred reads at once are all answered', async () => {
    const res = await Promise.all(Array.from({ length: 100 }, () => sb.from('conversations').select('id,title').eq('id', conv)));
    for (const r of res) {
      assert.equal(r.error, null, JSON.stringify(r.error));
      assert.deepEqual(r.data, [{ id: conv, title: 'base' }]);
    }
  });

  const badAuthBodies = [
    ['fields of the wrong types', { email: 123, password: ['x'] }],
    ['a JSON array', [1, 2]],
    ['deeply nested arrays', '['.repeat(100000) + ']'.repeat(100000)],
    ['an address that is not UTF-8', Buffer.concat([Buffer.from('{"email":"a'), Buffer.from([0xff, 0xfe]), Buffer.from('@example.com","password":"secreto-123"}')])],
  ];
  for (const [name, body] of badAuthBodies) {
    it(`an auth body with ${name} is refused with a 4xx and the server keeps serving`, async () => {
      const r = await raw(stack, 'POST', '/auth/v1/signup', { body, headers: { 'X-Supabase-Api-Version': '2024-01-01' } });
      assert.ok(r.status >= 400 && r.status < 500, `status ${r.status}: ${r.text.slice(0, 200)}`);
      assert.equal(typeof r.json?.code, 'string');
      const alive = await sb.auth.getUser();
      assert.equal(alive.error, null, 'the server stopped answering');
    });
  }
});
