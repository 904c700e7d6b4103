// Requests at the edges of the REST and auth protocols, one table: each is either honoured as PostgREST and
// the hosted auth service honour it (counts of written rows, max-affected, stripped nulls) or refused with
// their error for it (formats not made, unknown functions, features not offered). The real client library
// sends what it can; raw HTTP sends the rest.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createClient } from '@supabase/supabase-js';
import { startStack, newUser, raw, randomUUID } from './lib.mjs';

const NO_PERSIST = { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false };

describe('protocol edges: honoured or refused plainly', () => {
  let stack, me, sb, anon, last;

  // A client of the signed-in user whose fetch keeps the last answer, for its Content-Range.
  const recordingClient = (token) => createClient(stack.origin, stack.anonKey, {
    auth: NO_PERSIST,
    global: {
      headers: { Authorization: `Bearer ${token}` },
      fetch: async (input, init) => { last = await fetch(input, init); return last; },
    },
  });

  // Two conversations sharing a fresh tag in their title; returns the tag and their ids.
  const twoRows = async () => {
    const tag = `t-${randomUUID()}`;
    const r = await sb.from('conversations').insert([
      { user_id: me.user.id, title: `${tag} a`, model: 'ardil-1' },
      { user_id: me.user.id, title: `${tag} b`, model: null },
    ]).select('id');
    assert.equal(r.error, null, JSON.stringify(r.error));
    return { tag, ids: r.data.map((x) => x.id) };
  };
  const titlesOf = async (ids) => {
    const r = await sb.from('conversations').select('title').in('id', ids).order('title');
    assert.equal(r.error, null);
    return r.data.map((x) => x.title);
  };
  const viaRaw = (method, path, opts = {}) => async () => {
    const r = await raw(stack, method, path, { bearer: me.session.access_token, ...opts });
    return { status: r.status, error: r.status >= 400 ? r.json : null, data: r.json, range: r.headers.get('content-range') };
  };
  const viaLib = (op) => async () => {
    last = undefined;
    const r = await op();
    return { ...r, range: last?.headers.get('content-range') ?? null };
  };

  before(async () => {
    stack = await startStack();
    me = await newUser(stack, { name: 'Marta' });
    sb = recordingClient(me.session.access_token);
    anon = stack.client();
  });
  after(async () => { await stack?.stop(); });

  // status, code (error's code), range (Content-Range), count (the library's count), and a check of what
  // the request left behind.
  const cases = [
    // ---- counts of written rows ----
    { name: 'insert with count=exact reports the row written', status: 201, range: '*/1', count: 1,
      run: viaLib(() => sb.from('conversations').insert({ user_id: me.user.id, title: 'uno' }, { count: 'exact' })) },
    { name: 'insert of two rows reports both', status: 201, range: '*/2', count: 2,
      run: viaLib(() => sb.from('conversations').insert([{ user_id: me.user.id, title: 'x' }, { user_id: me.user.id, title: 'y' }], { count: 'exact' })) },
    { name: 'update with count=exact reports the rows changed', status: 204, range: '0-1/2', count: 2,
      setup: twoRows,
      run: ({ tag }) => viaLib(() => sb.from('conversations').update({ model: 'ardil-2' }, { count: 'exact' }).like('title', `${tag}%`))() },
    { name: 'update that matches nothing reports none', status: 204, range: '*/0', count: 0,
      run: viaLib(() => sb.from('conversations').update({ model: 'ardil-2' }, { count: 'exact' }).eq('id', randomUUID())) },
    { name: 'delete with count=exact reports the rows removed', status: 204, range: '0-1/2', count: 2,
      setup: twoRows,
      run: ({ tag }) => viaLib(() => sb.from('conversations').delete({ count: 'exact' }).like('title', `${tag}%`))(),
      left: async ({ ids }) => assert.deepEqual(await titlesOf(ids), []) },
    { name: 'upsert of an existing row reports the row written', status: 200, range: '*/1', count: 1,
      setup: twoRows,
      run: ({ ids }) => viaLib(() => sb.from('conversations').upsert({ id: ids[0], user_id: me.user.id, title: 'cambiado' }, { count: 'exact' }))(),
      left: async ({ ids }) => assert.ok((await titlesOf(ids)).includes('cambiado')) },
    { name: 'without count the total stays unknown', status: 204, range: '0-1/*', count: null,
      setup: twoRows,
      run: ({ tag }) => viaLib(() => sb.from('conversations').update({ model: 'ardil-3' }).like('title', `${tag}%`))() },

    // ---- handling=strict with max-affected ----
    { name: 'update over max-affected is refused and changes nothing', status: 400, code: 'PGRST124',
      message: 'Query result exceeds max-affected preference constraint', details: 'The query affects 2 rows',
      setup: twoRows,
      run: ({ tag }) => viaLib(() => sb.from('conversations').update({ title: 'pisado' }).like('title', `${tag}%`).maxAffected(1))(),
      left: async ({ tag, ids }) => assert.deepEqual(await titlesOf(ids), [`${tag} a`, `${tag} b`]) },
    { name: 'delete over max-affected is refused and removes nothing', status: 400, code: 'PGRST124',
      details: 'The query affects 2 rows',
      setup: twoRows,
      run: ({ tag }) => viaLib(() => sb.from('conversations').delete().like('title', `${tag}%`).maxAffected(1))(),
      left: async ({ tag, ids }) => assert.deepEqual(await titlesOf(ids), [`${tag} a`, `${tag} b`]) },
    { name: 'update within max-affected goes through', status: 204,
      setup: twoRows,
      run: ({ tag }) => viaLib(() => sb.from('conversations').update({ model: 'ok' }).like('title', `${tag}%`).maxAffected(2))() },
    { name: 'max-affected under handling=lenient is ignored', status: 204, range: '0-1/*',
      setup: twoRows,
      run: ({ tag }) => viaRaw('PATCH', `/rest/v1/conversations?title=like.${encodeURIComponent(tag)}*`, {
        headers: { Prefer: 'handling=lenient, max-affected=1' }, body: { title: 'ambos' } })(),
      left: async ({ ids }) => assert.deepEqual(await titlesOf(ids), ['ambos', 'ambos']) },
    { name: 'tx=rollback is ignored: the change is kept', status: 204,
      setup: twoRows,
      run: ({ ids }) => viaRaw('PATCH', `/rest/v1/conversations?id=eq.${ids[0]}`, {
        headers: { Prefer: 'tx=rollback' }, body: { title: 'guardado' } })(),
      left: async ({ ids }) => assert.ok((await titlesOf(ids)).includes('guardado')) },

    // ---- response formats ----
    { name: 'csv() is refused: the format is not made', status: 406, code: 'PGRST107',
      message: 'None of these media types are available: text/csv',
      run: viaLib(() => sb.from('conversations').select('id').csv()) },
    { name: 'geojson() is refused', status: 406, code: 'PGRST107',
      message: 'None of these media types are available: application/geo+json',
      run: viaLib(() => sb.from('conversations').select('id').geojson()) },
    { name: 'explain() is refused', status: 406, code: 'PGRST107',
      run: viaLib(() => sb.from('conversations').select('id').explain()) },
    { name: 'an Accept whose only type has q=0 is refused', status: 406, code: 'PGRST107',
      message: 'None of these media types are available: application/json',
      run: viaRaw('GET', '/rest/v1/conversations?select=id', { headers: { Accept: 'application/json;q=0' } }) },
    { name: 'a write is refused before it happens when the format cannot be made', status: 406, code: 'PGRST107',
      setup: twoRows,
      run: ({ ids }) => viaRaw('PATCH', `/rest/v1/conversations?id=eq.${ids[0]}`, {
        headers: { Accept: 'text/csv', Prefer: 'return=representation' }, body: { title: 'nunca' } })(),
      left: async ({ ids }) => assert.ok(!(await titlesOf(ids)).includes('nunca')) },
    { name: 'stripNulls() leaves out null members of each row', status: 200,
      setup: twoRows,
      run: ({ ids }) => viaLib(() => sb.from('conversations').select('title,model').in('id', ids).order('title').stripNulls())(),
      data: ({ tag }) => [{ title: `${tag} a`, model: 'ardil-1' }, { title: `${tag} b` }] },
    { name: 'single().stripNulls() leaves them out of the object', status: 200,
      setup: twoRows,
      run: ({ ids }) => viaLib(() => sb.from('conversations').select('title,model').eq('id', ids[1]).single().stripNulls())(),
      data: ({ tag }) => ({ title: `${tag} b` }) },

    // ---- functions ----
    { name: 'rpc() of an unknown function without arguments', status: 404, code: 'PGRST202',
      message: 'Could not find the function public.hola without parameters in the schema cache',
      details: 'Searched for the function public.hola without parameters or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache.',
      run: viaLib(() => sb.rpc('hola')) },
    { name: 'rpc() with arguments names them, sorted', status: 404, code: 'PGRST202',
      message: 'Could not find the function public.suma(a, b) in the schema cache',
      details: 'Searched for the function public.suma with parameters a, b or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache.',
      run: viaLib(() => sb.rpc('suma', { b: 2, a: 1 })) },
    { name: 'rpc() by GET reads its arguments from the query', status: 404, code: 'PGRST202',
      message: 'Could not find the function public.suma(a, b) in the schema cache',
      run: viaLib(() => sb.rpc('suma', { a: 1, b: 2 }, { get: true })) },

    // ---- auth features not offered ----
    { name: 'signInAnonymously()', status: 422, code: 'anonymous_provider_disabled', message: 'Anonymous sign-ins are disabled',
      run: async () => { const r = await anon.auth.signInAnonymously(); return { error: r.error, status: r.error?.status }; } },
    { name: 'resetPasswordForEmail()', status: 422, code: 'email_provider_disabled',
      run: async () => { const r = await anon.auth.resetPasswordForEmail(me.email); return { error: r.error, status: r.error?.status }; } },
    { name: 'signInWithOtp() by e-mail (magic link)', status: 422, code: 'email_provider_disabled',
      run: async () => { const r = await anon.auth.signInWithOtp({ email: me.email }); return { error: r.error, status: r.error?.status }; } },
    { name: 'the legacy magic-link path', status: 422, code: 'email_provider_disabled',
      run: viaRaw('POST', '/auth/v1/magiclink', { body: { email: 'a@example.com' } }) },
    { name: 'reauthenticate()', status: 422, code: 'provider_disabled',
      run: async () => { const r = await me.client.auth.reauthenticate(); return { error: r.error, status: r.error?.status }; } },
    { name: 'linkIdentity()', status: 404, code: 'manual_linking_disabled', message: 'Manual linking is disabled',
      run: async () => { const r = await me.client.auth.linkIdentity({ provider: 'google' }); return { error: r.error, status: r.error?.status }; } },
    { name: 'unlinkIdentity()', status: 404, code: 'manual_linking_disabled', message: 'Manual linking is disabled',
      run: async () => {
        const r = await me.client.auth.unlinkIdentity({ ...me.user.identities[0], identity_id: me.user.identities[0].identity_id });
        return { error: r.error, status: r.error?.status };
      } },
  ];

  for (const c of cases) {
    it(c.name, async () => {
      const ctx = c.setup ? await c.setup() : {};
      const r = await c.run(ctx);
      assert.equal(r.status, c.status, `status; error ${JSON.stringify(r.error)}`);
      if (c.code) assert.equal(r.error?.code, c.code, JSON.stringify(r.error));
      else assert.equal(r.error, null, JSON.stringify(r.error));
      if (c.message) assert.equal(r.error.message, c.message);
      if (c.details) assert.equal(r.error.details, c.details);
      if ('range' in c) assert.equal(r.range, c.range, 'Content-Range');
      if ('count' in c) assert.equal(r.count, c.count, 'count seen by the library');
      if (c.data) assert.deepEqual(r.data, c.data(ctx));
      if (c.left) await c.left(ctx);
    });
  }

  it('auth refusals are JSON errors in the hosted shape, and need the public key like every auth path', async () => {
    for (const [method, path] of [['POST', '/auth/v1/recover'], ['GET', '/auth/v1/reauthenticate'],
      ['GET', '/auth/v1/user/identities/authorize'], ['DELETE', `/auth/v1/user/identities/${randomUUID()}`]]) {
      const r = await raw(stack, method, path, { bearer: me.session.access_token, body: method === 'POST' ? {} : undefined });
      assert.equal(r.headers.get('x-supabase-api-version'), '2024-01-01', path);
      assert.deepEqual(Object.keys(r.json).sort(), ['code', 'error_code', 'message'], path);
      assert.equal(r.json.code, r.json.error_code, path);
      const keyless = await raw(stack, method, path, { apikey: null, body: method === 'POST' ? {} : undefined });
      assert.equal(keyless.status, 401, `${path} without the public key`);
    }
  });
});
