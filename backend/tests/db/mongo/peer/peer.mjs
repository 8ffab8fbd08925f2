#!/usr/bin/env node
// A MongoDB wire-protocol peer for the driver's tests: a standalone server
// without sessions on loopback, documents in memory, MongoDB's query
// semantics from mingo, SCRAM-SHA-256 log-in, and every command document it
// receives appended to a log as one line of canonical extended JSON.
//
//   node peer.mjs [--port N] [--log FILE] [--user NAME [--user-db DB]]
//
// The user's password comes from QDB_MONGO_PEER_PASSWORD. Log-in is
// optional: commands run without it, and a wrong password is refused. With
// --user-db the user lives in that database only, as a real server's user
// does, and a log-in at any other is refused; without it, at every one.
// Prints "listening PORT" once it takes connections.
import fs from "node:fs";
import net from "node:net";
import * as BSON from "bson";
import { Query } from "mingo";

import { AuthFailed, ScramConversation, makeCredential } from "./scram.mjs";
import { CommandError, Store, promote } from "./store.mjs";
import { MORE_TO_COME, encodeReply, parseRequest, takeMessages } from "./wire.mjs";

const MAX_WIRE_VERSION = 17;
const DEFAULT_BATCH = 101;
const BATCH_BYTES = 16 * 1024 * 1024;
const GENERIC_FIELDS = [
  "$db", "lsid", "txnNumber", "$clusterTime", "$readPreference", "apiVersion", "apiStrict",
  "apiDeprecationErrors", "maxTimeMS", "autocommit", "startTransaction", "comment", "writeConcern",
];
const WRITE_FIELDS = {
  insert: ["documents", "ordered", "bypassDocumentValidation"],
  update: ["updates", "ordered", "bypassDocumentValidation", "let"],
  delete: ["deletes", "ordered", "let"],
};

const ok = () => new BSON.Double(1);
const numberOf = (value, fallback = 0) =>
  value === undefined || value === null ? fallback : Number(value.valueOf());

function parseArgs(argv) {
  const args = { port: 0, log: null, user: null, userDb: null };
  for (let i = 0; i < argv.length; ++i) {
    if (argv[i] === "--port") args.port = Number(argv[++i]);
    else if (argv[i] === "--log") args.log = argv[++i];
    else if (argv[i] === "--user") args.user = argv[++i];
    else if (argv[i] === "--user-db") args.userDb = argv[++i];
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return args;
}

// The log keeps no log-in payloads: they are derived from the password.
function redacted(command) {
  const copy = { ...command };
  if ("payload" in copy) copy.payload = "<redacted>";
  if ("speculativeAuthenticate" in copy) copy.speculativeAuthenticate = "<redacted>";
  return copy;
}

export class Peer {
  constructor({ log = null, users = new Map(), userDb = null } = {}) {
    this.logFile = log;
    this.users = users;
    this.userDb = userDb;
    this.store = new Store();
    this.cursors = new Map();
    this.nextCursor = 1n;
    this.nextConnection = 1;
  }

  log(request) {
    if (!this.logFile) return;
    const line = {
      op: request.opCode === 2004 ? "query" : "msg",
      db: request.db,
      command: JSON.parse(BSON.EJSON.stringify(redacted(request.command), { relaxed: false })),
    };
    fs.appendFileSync(this.logFile, JSON.stringify(line) + "\n");
  }

  listen(port, host = "127.0.0.1") {
    this.server = net.createServer((socket) => this.serve(socket));
    return new Promise((resolve) => this.server.listen(port, host, () => resolve(this.server.address().port)));
  }

  close() {
    return new Promise((resolve) => this.server.close(resolve));
  }

  serve(socket) {
    const connection = { id: this.nextConnection++, conversations: new Map(), user: null };
    let pending = Buffer.alloc(0);
    socket.setNoDelay(true);
    socket.on("data", (chunk) => {
      let messages;
      try {
        [messages, pending] = takeMessages(Buffer.concat([pending, chunk]));
        for (const message of messages) {
          const request = parseRequest(message);
          this.log(request);
          const reply = this.answer(request, connection);
          if (!(request.flags & MORE_TO_COME)) socket.write(encodeReply(request, reply));
        }
      } catch (e) {
        process.stderr.write(`peer: dropping a connection: ${e.stack}\n`);
        socket.destroy();
      }
    });
    socket.on("error", () => {});
  }

  answer(request, connection) {
    const name = Object.keys(request.command)[0];
    try {
      return this.run(name, request.command, request.db, connection);
    } catch (e) {
      if (e instanceof CommandError) return { ok: 0, errmsg: e.message, code: e.code, codeName: e.codeName };
      if (e instanceof AuthFailed) return { ok: 0, errmsg: "Authentication failed.", code: 18, codeName: "AuthenticationFailed" };
      return { ok: 0, errmsg: String(e.message), code: 1, codeName: "InternalError" };
    }
  }

  run(name, command, db, connection) {
    switch (name) {
      case "hello":
      case "isMaster":
      case "ismaster": return this.hello(name, command, connection);
      case "ping": return { ok: ok() };
      case "buildInfo":
      case "buildinfo": return { version: "7.0.0", versionArray: [7, 0, 0, 0], maxBsonObjectSize: 16777216, ok: ok() };
      case "endSessions": return { ok: ok() };
      case "saslStart": return this.saslStart(command, db, connection);
      case "saslContinue": return this.saslContinue(command, connection);
      case "listDatabases": return this.listDatabases(command);
      case "listCollections": return this.listCollections(command, db);
      case "create": return this.create(command, db);
      case "drop": return this.drop(command, db);
      case "dropDatabase": this.store.dropDatabase(db); return { ok: ok() };
      case "find": return this.find(command, db);
      case "getMore": return this.getMore(command, db);
      case "killCursors": return this.killCursors(command);
      case "aggregate": return this.aggregate(command, db);
      case "count": return this.count(command, db);
      case "insert": return this.insert(command, db);
      case "update": return this.update(command, db);
      case "delete": return this.remove(command, db);
      default: throw new CommandError(59, "CommandNotFound", `no such command: '${name}'`);
    }
  }

  hello(name, command, connection) {
    const reply = {
      helloOk: true,
      [name === "hello" ? "isWritablePrimary" : "ismaster"]: true,
      topologyVersion: undefined,
      maxBsonObjectSize: 16777216,
      maxMessageSizeBytes: 48000000,
      maxWriteBatchSize: 100000,
      localTime: new Date(),
      connectionId: connection.id,
      minWireVersion: 0,
      maxWireVersion: MAX_WIRE_VERSION,
      readOnly: false,
      ok: ok(),
    };
    delete reply.topologyVersion;
    if (command.saslSupportedMechs !== undefined) reply.saslSupportedMechs = ["SCRAM-SHA-256"];
    return reply;
  }

  saslStart(command, db, connection) {
    if (command.mechanism !== "SCRAM-SHA-256") throw new AuthFailed(`mechanism ${command.mechanism}`);
    const here = this.userDb === null || db === this.userDb;
    const conversation = new ScramConversation(here ? this.users : new Map());
    const serverFirst = conversation.start(Buffer.from(command.payload.buffer).toString("utf8"));
    conversation.skipEmptyExchange = Boolean(command.options?.skipEmptyExchange);
    const id = connection.conversations.size + 1;
    connection.conversations.set(id, conversation);
    return { conversationId: id, done: false, payload: new BSON.Binary(Buffer.from(serverFirst)), ok: ok() };
  }

  saslContinue(command, connection) {
    const id = numberOf(command.conversationId);
    const conversation = connection.conversations.get(id);
    if (!conversation) throw new AuthFailed("no conversation");
    if (conversation.done) {
      connection.conversations.delete(id);
      return { conversationId: id, done: true, payload: new BSON.Binary(Buffer.alloc(0)), ok: ok() };
    }
    const serverFinal = conversation.finish(Buffer.from(command.payload.buffer).toString("utf8"));
    conversation.done = true;
    connection.user = conversation.user;
    if (conversation.skipEmptyExchange) connection.conversations.delete(id);
    return {
      conversationId: id,
      done: conversation.skipEmptyExchange,
      payload: new BSON.Binary(Buffer.from(serverFinal)),
      ok: ok(),
    };
  }

  listDatabases(command) {
    const names = [...new Set(["admin", ...this.store.databaseNames()])].sort();
    const databases = names.map((name) =>
      command.nameOnly ? { name } : { name, sizeOnDisk: new BSON.Double(4096), empty: false });
    return { databases, totalSize: new BSON.Double(4096 * names.length), ok: ok() };
  }

  listCollections(command, db) {
    let entries = this.store.collectionNames(db).map((name) => ({
      name,
      type: "collection",
      ...(command.nameOnly ? {} : { options: {}, info: { readOnly: false } }),
    }));
    if (command.filter) {
      const query = new Query(promote(command.filter));
      entries = entries.filter((entry) => query.test(entry));
    }
    return { cursor: { id: BSON.Long.ZERO, ns: `${db}.$cmd.listCollections`, firstBatch: entries }, ok: ok() };
  }

  create(command, db) {
    if (this.store.collection(db, command.create, false)) {
      throw new CommandError(48, "NamespaceExists", `Collection ${db}.${command.create} already exists.`);
    }
    this.store.collection(db, command.create, true);
    return { ok: ok() };
  }

  drop(command, db) {
    if (!this.store.drop(db, command.drop)) throw new CommandError(26, "NamespaceNotFound", "ns not found");
    return { ns: `${db}.${command.drop}`, ok: ok() };
  }

  // The first batch of `documents`, the rest kept behind a cursor. As a
  // server does, a batch stops before the whole reply would pass 16 MiB (at
  // least one document): each entry costs its document, its type byte and
  // its array key.
  cursorReply(ns, documents, batchSize, singleBatch, field = "firstBatch") {
    let size = Math.min(batchSize > 0 ? batchSize : documents.length, documents.length);
    const reply = (batch, id) => ({ cursor: { [field]: batch, id, ns }, ok: ok() });
    let bytes = BSON.calculateObjectSize(reply([], BSON.Long.ZERO));
    for (let i = 0; i < size; i++) {
      bytes += 1 + String(i).length + 1 + BSON.calculateObjectSize(documents[i]);
      if (i > 0 && bytes > BATCH_BYTES) size = i;
    }
    const batch = documents.slice(0, size);
    const rest = documents.slice(size);
    let id = BSON.Long.ZERO;
    if (rest.length > 0 && !singleBatch) {
      id = BSON.Long.fromBigInt(this.nextCursor++);
      this.cursors.set(id.toString(), { ns, rest });
    }
    return reply(batch, id);
  }

  find(command, db) {
    const limit = numberOf(command.limit);
    const skip = numberOf(command.skip);
    if (limit < 0) throw new CommandError(51024, "Location51024", `BSON field 'limit' value must be >= 0, actual value '${limit}'`);
    if (skip < 0) throw new CommandError(51024, "Location51024", `BSON field 'skip' value must be >= 0, actual value '${skip}'`);
    const collection = this.store.collection(db, command.find, false);
    const documents = collection ? collection.find(command.filter, { sort: command.sort, skip, limit }) : [];
    const batchSize = numberOf(command.batchSize, DEFAULT_BATCH);
    return this.cursorReply(`${db}.${command.find}`, documents, batchSize, Boolean(command.singleBatch));
  }

  getMore(command, db) {
    const key = command.getMore.toString();
    const cursor = this.cursors.get(key);
    if (!cursor || cursor.ns !== `${db}.${command.collection}`) {
      throw new CommandError(43, "CursorNotFound", `cursor id ${key} not found`);
    }
    this.cursors.delete(key);
    const reply = this.cursorReply(cursor.ns, cursor.rest, numberOf(command.batchSize), false, "nextBatch");
    return reply;
  }

  killCursors(command) {
    const killed = [];
    const notFound = [];
    for (const id of command.cursors ?? []) (this.cursors.delete(id.toString()) ? killed : notFound).push(id);
    return { cursorsKilled: killed, cursorsNotFound: notFound, cursorsAlive: [], cursorsUnknown: [], ok: ok() };
  }

  aggregate(command, db) {
    if (typeof command.aggregate !== "string") throw new CommandError(2, "BadValue", "database aggregation is not supported by this peer");
    const collection = this.store.collection(db, command.aggregate, false);
    const results = collection ? collection.aggregate(command.pipeline ?? []) : [];
    return this.cursorReply(`${db}.${command.aggregate}`, results, numberOf(command.cursor?.batchSize, DEFAULT_BATCH), false);
  }

  count(command, db) {
    const collection = this.store.collection(db, command.count, false);
    return { n: collection ? collection.matching(command.query).length : 0, ok: ok() };
  }

  // A real server refuses fields it does not know in a write command.
  checkWriteFields(name, command) {
    const known = new Set([name, ...WRITE_FIELDS[name], ...GENERIC_FIELDS]);
    for (const field of Object.keys(command)) {
      if (!known.has(field)) throw new CommandError(40415, "Location40415", `BSON field '${name}.${field}' is an unknown field.`);
    }
    const list = WRITE_FIELDS[name][0];
    if (!Array.isArray(command[list])) throw new CommandError(40414, "Location40414", `BSON field '${name}.${list}' is missing but a required field`);
  }

  insert(command, db) {
    this.checkWriteFields("insert", command);
    const collection = this.store.collection(db, command.insert, true);
    const writeErrors = [];
    let n = 0;
    for (const [index, doc] of command.documents.entries()) {
      if (collection.add(doc)) {
        ++n;
        continue;
      }
      writeErrors.push({
        index,
        code: 11000,
        errmsg: `E11000 duplicate key error collection: ${db}.${command.insert} index: _id_ dup key: { _id: ${BSON.EJSON.stringify(doc._id)} }`,
      });
      if (command.ordered !== false) break;
    }
    return writeErrors.length ? { n, writeErrors, ok: ok() } : { n, ok: ok() };
  }

  update(command, db) {
    this.checkWriteFields("update", command);
    const collection = this.store.collection(db, command.update, true);
    let n = 0;
    let nModified = 0;
    const upserted = [];
    for (const [index, statement] of command.updates.entries()) {
      const result = collection.update({
        q: statement.q,
        u: statement.u,
        multi: Boolean(statement.multi),
        upsert: Boolean(statement.upsert),
      });
      n += result.n;
      nModified += result.nModified;
      if (result.upserted !== undefined) upserted.push({ index, _id: result.upserted });
    }
    return upserted.length ? { n, nModified, upserted, ok: ok() } : { n, nModified, ok: ok() };
  }

  remove(command, db) {
    this.checkWriteFields("delete", command);
    const collection = this.store.collection(db, command.delete, false);
    let n = 0;
    for (const statement of command.deletes) if (collection) n += collection.delete({ q: statement.q, limit: numberOf(statement.limit) });
    return { n, ok: ok() };
  }
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const users = new Map();
  if (args.user) users.set(args.user, makeCredential(process.env.QDB_MONGO_PEER_PASSWORD ?? ""));
  const peer = new Peer({ log: args.log, users, userDb: args.userDb });
  const port = await peer.listen(args.port);
  process.stdout.write(`listening ${port}\n`);
  for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => process.exit(0));
}

if (import.meta.url === `file://${process.argv[1]}`) main();
