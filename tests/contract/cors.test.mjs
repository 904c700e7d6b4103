// The browser's view of the server from another origin: preflights for every request kind the client
// library makes, answered without the API key, and the CORS headers on every real answer (success and
// error) that let the client read auth error codes.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, newUser, raw } from './lib.mjs';

const PAGE = 'http://localhost:5173';

const preflights = [
  { kind: 'auth POST', path: '/auth/v1/token?grant_type=password', method: 'POST', headers: 'apikey,authorization,content-type,x-client-info,x-supabase-api-version' },
  { kind: 'auth PUT', path: '/auth/v1/user', method: 'PUT', headers: 'apikey,authorization,content-type,x-client-info,x-supabase-api-version' },
  { kind: 'auth GET', path: '/auth/v1/user', method: 'GET', headers: 'apikey,authorization,x-client-info,x-supabase-api-version' },
  { kind: 'auth DELETE', path: '/auth/v1/passkeys/0b6f3c3e-6a57-4c1e-9d1b-3f0e6c1d2a90', method: 'DELETE', headers: 'apikey,authorization,content-type,x-client-info,x-supabase-api-version' },
  { kind: 'REST GET', path: '/rest/v1/conversations?select=id%2Ctitle', method: 'GET', headers: 'accept-profile,apikey,authorization,x-client-info' },
  { kind: 'REST GET retried', path: '/rest/v1/messages?select=*', method: 'GET', headers: 'accept-profile,apikey,authorization,x-client-info,x-retry-count' },
  { kind: 'REST POST', path: '/rest/v1/messages?select=id', method: 'POST', headers: 'apikey,authorization,content-profile,content-type,prefer,x-client-info' },
  { kind: 'REST PATCH', path: '/rest/v1/conversations?id=eq.x', method: 'PATCH', headers: 'apikey,authorization,content-profile,content-type,x-client-info' },
  { kind: 'REST DELETE', path: '/rest/v1/conversations?id=in.%28a%2Cb%29', method: 'DELETE', headers: 'apikey,authorization,content-profile,content-type,x-client-info' },
];

function splitList(v) {
  return (v ?? '').split(',').map((s) => s.trim().toLowerCase()).filter(Boolean);
}

function assertExposes(headers) {
  const allow = headers.get('access-control-allow-origin');
  assert.ok(allow === PAGE || allow === '*', `Access-Control-Allow-Origin: ${allow}`);
  const exposed = splitList(headers.get('access-control-expose-headers'));
  for (const h of ['x-supabase-api-version', 'content-range', 'content-type']) assert.ok(exposed.includes(h), `${h} not exposed (${exposed})`);
}

describe('CORS', () => {
  let stack, u;
  before(async () => {
    stack = await startStack();
    u = await newUser(stack);
  });
  after(async () => { await stack?.stop(); });

  for (const p of preflights) {
    it(`a preflight for ${p.kind} is approved without the API key`, async () => {
      const r = await raw(stack, 'OPTIONS', p.path, {
        apikey: null,
        headers: { Origin: PAGE, 'Access-Control-Request-Method': p.method, 'Access-Control-Request-Headers': p.headers },
      });
      assert.ok(r.status === 204 || r.status === 200, `status ${r.status}`);
      const allow = r.headers.get('access-control-allow-origin');
      assert.ok(allow === PAGE || allow === '*', `Access-Control-Allow-Origin: ${allow}`);
      const methods = splitList(r.headers.get('access-control-allow-methods'));
      assert.ok(methods.includes(p.method.toLowerCase()) || methods.includes('*'), `methods ${methods}`);
      const allowed = splitList(r.headers.get('access-control-allow-headers'));
      for (const h of p.headers.split(',')) assert.ok(allowed.includes(h) || allowed.includes('*'), `header ${h} not allowed (${allowed})`);
      assert.ok(Number(r.headers.get('access-control-max-age')) > 0, 'no Access-Control-Max-Age');
      if (allow !== '*') assert.match(r.headers.get('vary') ?? '', /origin/i);
    });
  }

  for (const origin of ['https://ardil.example', 'ardil://localhost', 'null']) {
    it(`a preflight from the origin ${origin} is approved for that origin`, async () => {
      const r = await raw(stack, 'OPTIONS', '/auth/v1/token?grant_type=password', {
        apikey: null,
        headers: { Origin: origin, 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': preflights[0].headers },
      });
      assert.ok(r.status === 204 || r.status === 200, `status ${r.status}`);
      const allow = r.headers.get('access-control-allow-origin');
      assert.ok(allow === origin || allow === '*', `Access-Control-Allow-Origin: ${allow}`);
    });
  }

  it('a preflight listing every header the library may send is approved', async () => {
    const all = 'accept,accept-profile,apikey,authorization,content-profile,content-type,prefer,range,x-client-info,x-retry-count,x-supabase-api-version';
    const r = await raw(stack, 'OPTIONS', '/rest/v1/profiles', {
      apikey: null, headers: { Origin: PAGE, 'Access-Control-Request-Method': 'PATCH', 'Access-Control-Request-Headers': all },
    });
    const allowed = splitList(r.headers.get('access-control-allow-headers'));
    for (const h of all.split(',')) assert.ok(allowed.includes(h) || allowed.includes('*'), `header ${h} not allowed`);
  });

  const answers = [
    ['auth success', () => ['GET', '/auth/v1/user', { bearer: u.session.access_token }]],
    ['auth error', () => ['POST', '/auth/v1/token?grant_type=password', { body: { email: u.email, password: 'mal' }, headers: { 'X-Supabase-Api-Version': '2024-01-01' } }]],
    ['auth 204', () => ['POST', '/auth/v1/logout?scope=others', { bearer: u.session.access_token, headers: { 'Content-Type': 'application/json;charset=UTF-8' } }]],
    ['REST success', () => ['GET', '/rest/v1/conversations?select=id', { bearer: u.session.access_token, headers: { 'Accept-Profile': 'public' } }]],
    ['REST error', () => ['GET', '/rest/v1/nope?select=id', { bearer: u.session.access_token, headers: { 'Accept-Profile': 'public' } }]],
    ['REST 204', () => ['PATCH', '/rest/v1/conversations?id=eq.0b6f3c3e-6a57-4c1e-9d1b-3f0e6c1d2a90', { bearer: u.session.access_token, body: { title: 'x' }, headers: { 'Content-Profile': 'public' } }]],
    ['API key refusal', () => ['GET', '/rest/v1/conversations?select=id', { apikey: null }]],
  ];
  for (const [name, make] of answers) {
    it(`${name}: the answer carries Allow-Origin and the exposed headers`, async () => {
      const [method, p, opts] = make();
      const r = await raw(stack, method, p, { ...opts, headers: { Origin: PAGE, ...(opts.headers ?? {}) } });
      assert.ok(r.status < 500, `status ${r.status}`);
      assertExposes(r.headers);
    });
  }

  it('an auth error\'s version header is readable across origins, so the client sees its code', async () => {
    const r = await raw(stack, 'POST', '/auth/v1/token?grant_type=password', {
      body: { email: u.email, password: 'mal' }, headers: { Origin: PAGE, 'X-Supabase-Api-Version': '2024-01-01' },
    });
    assert.equal(r.headers.get('x-supabase-api-version'), '2024-01-01');
    assert.ok(splitList(r.headers.get('access-control-expose-headers')).includes('x-supabase-api-version'));
  });
});
