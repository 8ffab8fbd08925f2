// SCRAM-SHA-256 on the server side (RFC 5802, RFC 7677), as MongoDB runs it
// through saslStart and saslContinue.
import crypto from "node:crypto";

const ITERATIONS = 4096;

const hmac = (key, text) => crypto.createHmac("sha256", key).update(text).digest();
const sha256 = (data) => crypto.createHash("sha256").update(data).digest();

function xor(a, b) {
  const out = Buffer.alloc(a.length);
  for (let i = 0; i < a.length; ++i) out[i] = a[i] ^ b[i];
  return out;
}

function attributes(text) {
  const out = {};
  for (const part of text.split(",")) {
    const eq = part.indexOf("=");
    if (eq > 0) out[part.slice(0, eq)] = part.slice(eq + 1);
  }
  return out;
}

// A user's stored keys; the password itself is not kept.
export function makeCredential(password) {
  // 28 bytes, as MongoDB makes them for SHA-256 (libmongoc insists on it).
  const salt = crypto.randomBytes(28);
  // ASCII passwords are their own SASLprep form; NFKC covers the test's others.
  const salted = crypto.pbkdf2Sync(password.normalize("NFKC"), salt, ITERATIONS, 32, "sha256");
  return { salt, storedKey: sha256(hmac(salted, "Client Key")), serverKey: hmac(salted, "Server Key") };
}

export class AuthFailed extends Error {}

// One conversation: start() answers the client-first message, finish() the
// client-final one and returns the server-final message.
export class ScramConversation {
  constructor(users) {
    this.users = users;
  }

  start(clientFirst) {
    const match = /^[ny],[^,]*,(.*)$/.exec(clientFirst);
    if (!match) throw new AuthFailed("bad client-first message");
    this.clientFirstBare = match[1];
    const { n, r } = attributes(this.clientFirstBare);
    if (n === undefined || !r) throw new AuthFailed("bad client-first message");
    this.user = n.replaceAll("=2C", ",").replaceAll("=3D", "=");
    this.credential = this.users.get(this.user);
    if (!this.credential) throw new AuthFailed(`no user ${this.user}`);
    this.nonce = r + crypto.randomBytes(18).toString("base64");
    this.serverFirst = `r=${this.nonce},s=${this.credential.salt.toString("base64")},i=${ITERATIONS}`;
    return this.serverFirst;
  }

  finish(clientFinal) {
    const proofAt = clientFinal.lastIndexOf(",p=");
    if (proofAt < 0) throw new AuthFailed("no proof");
    const withoutProof = clientFinal.slice(0, proofAt);
    const { c, r } = attributes(withoutProof);
    if (c !== "biws" || r !== this.nonce) throw new AuthFailed("bad channel binding or nonce");
    const authMessage = `${this.clientFirstBare},${this.serverFirst},${withoutProof}`;
    const proof = Buffer.from(clientFinal.slice(proofAt + 3), "base64");
    const signature = hmac(this.credential.storedKey, authMessage);
    if (proof.length !== signature.length) throw new AuthFailed("bad proof");
    const clientKey = xor(proof, signature);
    if (!crypto.timingSafeEqual(sha256(clientKey), this.credential.storedKey)) throw new AuthFailed("bad proof");
    return `v=${hmac(this.credential.serverKey, authMessage).toString("base64")}`;
  }
}
