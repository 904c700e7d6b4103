// Attacks with sessions that have ended: a stolen session left alive after the owner changes the password,
// and access tokens of ended sessions (sign-out, password change, reused refresh token) still reading and
// writing rows until they expire.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startStack, makeClient, newUser, raw } from './lib.mjs';

/** Signs in again as `u` on a client of its own: another device's session. */
async function otherDevice(stack, u) {
  const client = makeClient(stack);
  const r = await client.auth.signInWithPassword({ email: u.email, password: u.password });
  assert.equal(r.error, null, r.error?.message);
  return { client: makeClient(stack, { token: r.data.session.access_token }), session: r.data.session };
}

/** What an access token can still do on REST: read the conversations, and add one. */
async function restStatus(stack, u, token) {
  const read = await raw(stack, 'GET', '/rest/v1/conversations?select=id', { bearer: token });
  const write = await raw(stack, 'POST', '/rest/v1/conversations', { bearer: token, body: { user_id: u.user.id, title: 'intruso' } });
  return { read: read.status, write: write.status };
}

describe('a password change ends every other session', () => {
  let stack;
  before(async () => { stack = await startStack(); });
  after(async () => { await stack?.stop(); });

  it('the other device loses its access and refresh tokens; the caller keeps its session', async () => {
    const u = await newUser(stack);
    const thief = await otherDevice(stack, u);
    const change = await u.client.auth.updateUser({ password: 'una-clave-nueva-9' });
    assert.equal(change.error, null, change.error?.message);

    const refreshed = await makeClient(stack).auth.refreshSession({ refresh_token: thief.session.refresh_token });
    assert.equal(refreshed.error?.code, 'refresh_token_not_found');
    const user = await raw(stack, 'GET', '/auth/v1/user', { bearer: thief.session.access_token });
    assert.equal(user.status, 403);
    assert.equal(user.json.error_code, 'session_not_found');
    assert.deepEqual(await restStatus(stack, u, thief.session.access_token), { read: 401, write: 401 });

    const mine = await makeClient(stack).auth.getUser(u.session.access_token);
    assert.equal(mine.error, null);
    assert.deepEqual(await restStatus(stack, u, u.session.access_token), { read: 200, write: 201 });
    const again = await makeClient(stack).auth.refreshSession({ refresh_token: u.session.refresh_token });
    assert.equal(again.error, null, again.error?.message);
  });

  it('changing only the name ends no session', async () => {
    const u = await newUser(stack);
    const other = await otherDevice(stack, u);
    assert.equal((await u.client.auth.updateUser({ data: { display_name: 'Otro nombre' } })).error, null);
    assert.equal((await makeClient(stack).auth.getUser(other.session.access_token)).error, null);
  });
});

describe('REST refuses the access tokens of ended sessions', () => {
  let stack;
  before(async () => { stack = await startStack({ env: { ARDIL_REFRESH_REUSE_SECONDS: '0' } }); });
  after(async () => { await stack?.stop(); });

  const endings = [
    ['signing out', async (stack, u, s) => {
      const r = await raw(stack, 'POST', '/auth/v1/logout?scope=local', { bearer: s.access_token });
      assert.equal(r.status, 204);
    }],
    ['a password change on another device', async (stack, u) => {
      assert.equal((await u.client.auth.updateUser({ password: 'otra-clave-nueva-7' })).error, null);
    }],
    ['reusing a refresh token replaced twice', async (stack, u, s) => {
      const first = await makeClient(stack).auth.refreshSession({ refresh_token: s.refresh_token });
      assert.equal(first.error, null, first.error?.message);
      const second = await makeClient(stack).auth.refreshSession({ refresh_token: first.data.session.refresh_token });
      assert.equal(second.error, null, second.error?.message);
      const reuse = await makeClient(stack).auth.refreshSession({ refresh_token: s.refresh_token });
      assert.equal(reuse.error?.code, 'refresh_token_already_used');
    }],
  ];
  for (const [name, end] of endings) {
    it(`after ${name}, the session's access token neither reads nor writes rows`, async () => {
      const u = await newUser(stack);
      const device = await otherDevice(stack, u);
      assert.deepEqual(await restStatus(stack, u, device.session.access_token), { read: 200, write: 201 });
      await end(stack, u, device.session);
      const after = await raw(stack, 'GET', '/rest/v1/conversations?select=id', { bearer: device.session.access_token });
      assert.equal(after.status, 401);
      assert.equal(after.json.code, 'PGRST301');
      assert.deepEqual(await restStatus(stack, u, device.session.access_token), { read: 401, write: 401 });
      const { count } = await u.client.from('conversations').select('id', { count: 'exact', head: true });
      assert.equal(count, 1, 'a row was written with the ended session');
    });
  }
});
