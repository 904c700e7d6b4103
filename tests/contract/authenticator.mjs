// A software passkey authenticator for the contract suites: it answers the server's WebAuthn options the
// way a browser and a platform authenticator would (credential JSON with base64url fields), signing with
// node:crypto keys (ES256 or RS256), and it can be told to lie in one detail at a time.
import { createHash, createSign, generateKeyPairSync, randomBytes } from 'node:crypto';

const b64url = (buf) => Buffer.from(buf).toString('base64url');
const sha256 = (data) => createHash('sha256').update(data).digest();

// ---- a small CBOR encoder (definite lengths, the types WebAuthn uses) ----

function head(major, n) {
  if (n < 24) return Buffer.from([(major << 5) | n]);
  if (n < 0x100) return Buffer.from([(major << 5) | 24, n]);
  if (n < 0x10000) { const b = Buffer.alloc(3); b[0] = (major << 5) | 25; b.writeUInt16BE(n, 1); return b; }
  if (n < 0x100000000) { const b = Buffer.alloc(5); b[0] = (major << 5) | 26; b.writeUInt32BE(n, 1); return b; }
  const b = Buffer.alloc(9); b[0] = (major << 5) | 27; b.writeBigUInt64BE(BigInt(n), 1); return b;
}

/** CBOR bytes of numbers, strings, Buffers (byte strings), arrays, Maps (any keys) and plain objects. */
export function cbor(v) {
  if (typeof v === 'number') return v >= 0 ? head(0, v) : head(1, -1 - v);
  if (typeof v === 'string') { const b = Buffer.from(v, 'utf8'); return Buffer.concat([head(3, b.length), b]); }
  if (Buffer.isBuffer(v) || v instanceof Uint8Array) return Buffer.concat([head(2, v.length), Buffer.from(v)]);
  if (Array.isArray(v)) return Buffer.concat([head(4, v.length), ...v.map(cbor)]);
  const entries = v instanceof Map ? [...v.entries()] : Object.entries(v);
  return Buffer.concat([head(5, entries.length), ...entries.flatMap(([k, x]) => [cbor(k), cbor(x)])]);
}
export { head as cborHead };

// ---- keys ----

function makeKey(alg) {
  if (alg === -7) {
    const { privateKey, publicKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
    const jwk = publicKey.export({ format: 'jwk' });
    const cose = new Map([[1, 2], [3, -7], [-1, 1], [-2, Buffer.from(jwk.x, 'base64url')], [-3, Buffer.from(jwk.y, 'base64url')]]);
    return { alg, privateKey, cose: cbor(cose) };
  }
  if (alg === -257) {
    const { privateKey, publicKey } = generateKeyPairSync('rsa', { modulusLength: 2048 });
    const jwk = publicKey.export({ format: 'jwk' });
    const cose = new Map([[1, 3], [3, -257], [-1, Buffer.from(jwk.n, 'base64url')], [-2, Buffer.from(jwk.e, 'base64url')]]);
    return { alg, privateKey, cose: cbor(cose) };
  }
  throw new Error(`no test key for alg ${alg}`);
}

function sign(privateKey, data) {
  return createSign('sha256').update(data).sign(privateKey);  // DER for EC, PKCS#1 v1.5 for RSA
}

const FLAG = { UP: 0x01, UV: 0x04, BE: 0x08, BS: 0x10, AT: 0x40 };

/**
 * One authenticator holding resident credentials. `origin` is the page it believes it serves.
 * Every ceremony takes `lie`: { origin, type, challenge, rpId, flags, counter, tamper, fmt, userHandle } to change one
 * detail, or `reuse` (a credential of this authenticator) to present an existing key and id again.
 */
export class SoftAuthenticator {
  constructor({ origin, alg = -7, aaguid = Buffer.alloc(16) } = {}) {
    this.origin = origin;
    this.alg = alg;
    this.aaguid = aaguid;
    this.credentials = [];
  }

  clientData(type, challenge, lie) {
    return Buffer.from(JSON.stringify({
      type: lie.type ?? type, challenge: lie.challenge ?? challenge, origin: lie.origin ?? this.origin, crossOrigin: false,
    }));
  }

  authData(rpId, flags, counter, attested = Buffer.alloc(0)) {
    const c = Buffer.alloc(4); c.writeUInt32BE(counter >>> 0);
    return Buffer.concat([sha256(rpId), Buffer.from([flags]), c, attested]);
  }

  /** The credential JSON a browser posts after navigator.credentials.create() with these options. */
  create(options, lie = {}) {
    const cred = lie.reuse ?? { id: randomBytes(16), key: makeKey(this.alg), userHandle: Buffer.from(options.user.id, 'base64url'), counter: 0 };
    const { id, key } = cred;
    const idLen = Buffer.alloc(2); idLen.writeUInt16BE(id.length);
    const attested = Buffer.concat([this.aaguid, idLen, id, key.cose]);
    const flags = lie.flags ?? (FLAG.UP | FLAG.UV | FLAG.AT);
    const authData = this.authData(lie.rpId ?? options.rp.id, flags, 0, attested);
    const clientDataJSON = this.clientData('webauthn.create', options.challenge, lie);
    const fmt = lie.fmt ?? 'none';
    let attStmt = {};
    if (fmt === 'packed') {
      const sig = sign(key.privateKey, Buffer.concat([authData, sha256(clientDataJSON)]));
      attStmt = { alg: this.alg, sig: lie.tamper ? flip(sig) : sig };
    }
    const attestationObject = cbor({ fmt, attStmt, authData });
    if (!lie.reuse) this.credentials.push(cred);
    return {
      id: b64url(id), rawId: b64url(id), type: 'public-key', authenticatorAttachment: 'platform', clientExtensionResults: {},
      response: { clientDataJSON: b64url(clientDataJSON), attestationObject: b64url(attestationObject), transports: ['internal'] },
    };
  }

  /** The assertion JSON for navigator.credentials.get() with these options, by the given (or newest) credential. */
  get(options, lie = {}, cred = this.credentials.at(-1)) {
    cred.counter = lie.counter ?? cred.counter + 1;
    const authData = this.authData(lie.rpId ?? options.rpId, lie.flags ?? (FLAG.UP | FLAG.UV), cred.counter);
    const clientDataJSON = this.clientData('webauthn.get', options.challenge, lie);
    const sig = sign(cred.key.privateKey, Buffer.concat([authData, sha256(clientDataJSON)]));
    return {
      id: b64url(cred.id), rawId: b64url(cred.id), type: 'public-key', authenticatorAttachment: 'platform', clientExtensionResults: {},
      response: {
        clientDataJSON: b64url(clientDataJSON), authenticatorData: b64url(authData),
        signature: b64url(lie.tamper ? flip(sig) : sig), userHandle: b64url(lie.userHandle ?? cred.userHandle),
      },
    };
  }
}

function flip(sig) {
  const s = Buffer.from(sig);
  s[s.length - 1] ^= 0x01;
  return s;
}

export { FLAG };
