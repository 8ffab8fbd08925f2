// The peer checked with the official MongoDB Node driver: what our C++ tests
// rely on must behave as a MongoDB server does for a real client.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { BSON, Double, Int32, Long, MongoClient, ObjectId } from "mongodb";

import { makeCredential } from "./scram.mjs";
import { Peer } from "./peer.mjs";

const USER = "qdb user";
const PASSWORD = "p@ss:w/rd #1";

let peer;
let port;
let logFile;
let client;

const url = (user, password) =>
  `mongodb://${user ? `${encodeURIComponent(user)}:${encodeURIComponent(password)}@` : ""}127.0.0.1:${port}/` +
  "?serverSelectionTimeoutMS=2000&directConnection=true";
const logged = (db) =>
  fs.readFileSync(logFile, "utf8").trim().split("\n").map((line) => JSON.parse(line)).filter((l) => l.db === db);

before(async () => {
  logFile = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "qdb-mongo-peer-")), "commands.log");
  peer = new Peer({ log: logFile, users: new Map([[USER, makeCredential(PASSWORD)]]) });
  port = await peer.listen(0);
  client = new MongoClient(url(USER, PASSWORD));
  await client.connect();
});

after(async () => {
  await client?.close();
  await peer?.close();
});

describe("log-in", () => {
  test("SCRAM-SHA-256 with the right password succeeds, a wrong one is refused", async () => {
    assert.deepEqual(await client.db("admin").command({ ping: 1 }), { ok: 1 });
    const wrong = new MongoClient(url(USER, "not it"));
    await assert.rejects(wrong.connect(), /Authentication failed/);
    await wrong.close();
  });

  test("a user of one database logs in there only", async () => {
    const admins = new Peer({ users: new Map([[USER, makeCredential(PASSWORD)]]), userDb: "admin" });
    const adminPort = await admins.listen(0);
    const at = (source) =>
      new MongoClient(`${url(USER, PASSWORD).replace(`:${port}/`, `:${adminPort}/`)}&authSource=${source}`);
    try {
      const there = at("admin");
      await there.connect();
      assert.equal((await there.db("shop").command({ ping: 1 })).ok, 1);
      await there.close();
      const elsewhere = at("shop");
      await assert.rejects(elsewhere.connect(), /Authentication failed/);
      await elsewhere.close();
    } finally {
      await admins.close();
    }
  });

  test("commands also run without log-in", async () => {
    const anonymous = new MongoClient(url());
    await anonymous.connect();
    assert.equal((await anonymous.db("admin").command({ ping: 1 })).ok, 1);
    await anonymous.close();
  });
});

describe("documents", () => {
  const db = () => client.db("peer_docs");

  test("insert keeps each kind; find filters, sorts, skips and limits", async () => {
    const c = db().collection("kinds");
    await c.insertMany([
      { _id: 1, i: new Int32(5), l: Long.fromNumber(5), d: new Double(5), s: "b" },
      { _id: 2, i: new Int32(7), s: "a" },
      { _id: 3, s: "c", when: new Date(0) },
    ]);
    const raw = await c.findOne({ _id: 1 }, { promoteValues: false });
    assert.equal(raw.i._bsontype, "Int32");
    assert.equal(raw.l._bsontype, "Long");
    assert.equal(raw.d._bsontype, "Double");
    assert.deepEqual((await c.find({ i: { $gt: 5 } }).toArray()).map((d) => d._id), [2]);
    assert.deepEqual((await c.find({}).sort({ s: -1 }).skip(1).limit(1).toArray()).map((d) => d._id), [1]);
    assert.deepEqual((await c.find({ s: { $regex: "^B$", $options: "i" } }).toArray()).map((d) => d._id), [1]);
    assert.equal(await c.countDocuments({ when: { $exists: true } }), 1);
  });

  test("a cursor is read across batches with getMore", async () => {
    const c = db().collection("many");
    await c.insertMany(Array.from({ length: 250 }, (_, n) => ({ n })));
    const all = await c.find({}, { batchSize: 40 }).sort({ n: 1 }).toArray();
    assert.equal(all.length, 250);
    assert.equal(all[249].n, 249);
    assert.ok(logged("peer_docs").some((l) => "getMore" in l.command));
  });

  test("a batch of small documents ends where the whole reply reaches 16 MiB", async () => {
    const c = db().collection("small");
    const count = 260000;  // of 72 bytes each: over 16 MiB, and over 17 MiB with the batch's array keys
    await c.insertMany(Array.from({ length: count }, (_, n) => ({ _id: n, s: "x".repeat(50) })));
    const first = await db().command({ find: "small", batchSize: count });
    assert.ok(BSON.calculateObjectSize(first) <= 16 * 1024 * 1024, `a reply of ${BSON.calculateObjectSize(first)} bytes`);
    assert.ok(first.cursor.firstBatch.length < count);
    await db().command({ killCursors: "small", cursors: [first.cursor.id] });
    const all = await c.find({}, { batchSize: count }).toArray();
    assert.equal(all.length, count);
    assert.equal(all[count - 1]._id, count - 1);
    await c.drop();
  });

  test("type bracketing: a text never compares with a number", async () => {
    const c = db().collection("ages");
    await c.insertMany([{ _id: 1, age: 40 }, { _id: 2, age: "40" }]);
    assert.deepEqual((await c.find({ age: { $gt: "30" } }).toArray()).map((d) => d._id), [2]);
    assert.deepEqual((await c.find({ age: { $gt: 30 } }).toArray()).map((d) => d._id), [1]);
    assert.deepEqual((await c.find({ age: { $in: ["40", 40] } }).toArray()).map((d) => d._id), [1, 2]);
  });

  test("ObjectId and its hexadecimal text are different keys", async () => {
    const c = db().collection("ids");
    const id = new ObjectId();
    await c.insertMany([{ _id: id, k: "oid" }, { _id: id.toHexString(), k: "text" }]);
    assert.equal((await c.findOne({ _id: id })).k, "oid");
    assert.equal((await c.findOne({ _id: id.toHexString() })).k, "text");
  });

  test("updates, replacements and deletes report their counts", async () => {
    const c = db().collection("edits");
    await c.insertMany([{ _id: 1, a: 1, b: 1 }, { _id: 2, a: 1 }]);
    let r = await c.updateOne({ _id: 1 }, { $set: { b: 2 } });
    assert.deepEqual([r.matchedCount, r.modifiedCount], [1, 1]);
    r = await c.updateOne({ _id: 1 }, { $set: { b: 2 } });
    assert.deepEqual([r.matchedCount, r.modifiedCount], [1, 0]);
    r = await c.updateMany({}, { $rename: { a: "z" } });
    assert.deepEqual([r.matchedCount, r.modifiedCount], [2, 2]);
    assert.deepEqual(await c.findOne({ _id: 1 }), { _id: 1, b: 2, z: 1 });
    r = await c.replaceOne({ _id: 2 }, { q: true });
    assert.equal(r.matchedCount, 1);
    assert.deepEqual(await c.findOne({ _id: 2 }), { _id: 2, q: true });
    await assert.rejects(c.replaceOne({ _id: 2 }, { _id: 3 }), /the \(immutable\) field '_id' was found to have been altered to _id: 3/);
    r = await c.updateMany({}, { $unset: { z: "" } });
    assert.equal(r.modifiedCount, 1);
    assert.equal((await c.deleteOne({ _id: 1 })).deletedCount, 1);
    assert.equal((await c.deleteOne({ _id: 1 })).deletedCount, 0);
    await assert.rejects(c.insertOne({ _id: 2 }), /E11000 duplicate key/);
  });

  test("write commands refuse fields they do not know, as a real server does", async () => {
    await assert.rejects(db().command({ insert: "strict", documents: [{ a: 1 }], db: "x" }),
      /BSON field 'insert.db' is an unknown field/);
    await assert.rejects(db().command({ nosuch: 1 }), /no such command: 'nosuch'/);
  });
});

describe("catalogue and log", () => {
  test("databases and collections are listed", async () => {
    await client.db("peer_cat").collection("one").insertOne({ a: 1 });
    await client.db("peer_cat").createCollection("two");
    const dbs = (await client.db("admin").admin().listDatabases()).databases.map((d) => d.name);
    assert.ok(dbs.includes("admin") && dbs.includes("peer_cat"));
    const names = (await client.db("peer_cat").listCollections({}, { nameOnly: true }).toArray()).map((c) => c.name);
    assert.deepEqual(names.sort(), ["one", "two"]);
  });

  test("each command is logged with its kinds, without log-in payloads", async () => {
    await client.db("peer_log").collection("c").insertOne({ i: new Int32(1), l: Long.fromNumber(2), d: 1.5 });
    const insert = logged("peer_log").find((l) => l.command.insert === "c").command;
    assert.deepEqual(insert.documents[0].i, { $numberInt: "1" });
    assert.deepEqual(insert.documents[0].l, { $numberLong: "2" });
    assert.deepEqual(insert.documents[0].d, { $numberDouble: "1.5" });
    const sasl = logged("admin").filter((l) => "saslStart" in l.command || "saslContinue" in l.command);
    assert.ok(sasl.length >= 2);
    assert.ok(sasl.every((l) => l.command.payload === "<redacted>"));
    assert.ok(!fs.readFileSync(logFile, "utf8").includes("p@ss"));
  });
});
