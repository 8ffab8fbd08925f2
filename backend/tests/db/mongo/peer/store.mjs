// Databases and collections in memory. Each document is kept typed (Int32,
// Int64 and Double apart, as it came) and as a promoted view that mingo
// matches and sorts with MongoDB's query semantics.
import * as BSON from "bson";
import { Aggregator, Query, find } from "mingo";

import { TYPED } from "./wire.mjs";

export class CommandError extends Error {
  constructor(code, codeName, message) {
    super(message);
    this.code = code;
    this.codeName = codeName;
  }
}

export const promote = (value) => BSON.deserialize(BSON.serialize({ v: value })).v;
const typedCopy = (value) => BSON.deserialize(BSON.serialize({ v: value }), TYPED).v;
// The _id index compares numbers by value, whatever their kind.
const keyOf = (value) => BSON.serialize({ v: promote(value) }).toString("hex");
const isPlainDocument = (value) =>
  value !== null && typeof value === "object" && !Array.isArray(value) && !value._bsontype;

function query(filter) {
  try {
    return new Query(promote(filter ?? {}));
  } catch (e) {
    throw new CommandError(2, "BadValue", e.message);
  }
}

function parentOf(doc, path, create) {
  const parts = path.split(".");
  let at = doc;
  for (const part of parts.slice(0, -1)) {
    if (!isPlainDocument(at[part])) {
      if (!create) return [null, null];
      at[part] = {};
    }
    at = at[part];
  }
  return [at, parts[parts.length - 1]];
}

function numberOf(value) {
  if (value === null || value === undefined) return 0;
  return typeof value === "number" ? value : Number(value.valueOf());
}

function increment(current, by) {
  const sum = numberOf(current) + numberOf(by);
  const kind = (v) => v?._bsontype ?? (Number.isInteger(v) ? "Int32" : "Double");
  const kinds = [kind(current ?? new BSON.Int32(0)), kind(by)];
  if (kinds.includes("Double")) return new BSON.Double(sum);
  if (kinds.includes("Long") || Math.abs(sum) > 2147483647) return BSON.Long.fromNumber(sum);
  return new BSON.Int32(sum);
}

// Applies an update document of operators to a typed document in place.
function applyOperators(doc, update) {
  for (const [op, fields] of Object.entries(update)) {
    if (!isPlainDocument(fields)) throw new CommandError(9, "FailedToParse", `Modifiers operate on fields but we found type ${typeof fields} instead.`);
    for (const [path, value] of Object.entries(fields)) {
      if (path === "_id" && op !== "$set") throw new CommandError(66, "ImmutableField", "Performing an update on the path '_id' would modify the immutable field '_id'");
      switch (op) {
        case "$set": {
          const [parent, name] = parentOf(doc, path, true);
          parent[name] = value;
          break;
        }
        case "$unset": {
          const [parent, name] = parentOf(doc, path, false);
          if (parent) delete parent[name];
          break;
        }
        case "$rename": {
          if (typeof value !== "string") throw new CommandError(2, "BadValue", `The 'to' field for $rename must be a string: ${path}: ${value}`);
          if (value === path) throw new CommandError(2, "BadValue", `The source and target field for $rename must differ: ${path}: "${value}"`);
          if (value === "" || value.startsWith("$")) throw new CommandError(2, "BadValue", `The update path '${value}' contains an empty field name, which is not allowed.`);
          const [from, fromName] = parentOf(doc, path, false);
          if (!from || !(fromName in from)) break;
          const moved = from[fromName];
          delete from[fromName];
          const [to, toName] = parentOf(doc, value, true);
          to[toName] = moved;
          break;
        }
        case "$inc": {
          const [parent, name] = parentOf(doc, path, true);
          parent[name] = increment(parent[name], value);
          break;
        }
        default:
          throw new CommandError(9, "FailedToParse", `Unknown modifier: ${op}. Expected a valid update modifier or pipeline-style update specified as an array`);
      }
    }
  }
}

class Collection {
  constructor() {
    this.records = [];
    this.ids = new Set();
  }

  add(doc) {
    if (doc._id === undefined) doc = { _id: new BSON.ObjectId(), ...doc };
    const id = keyOf(doc._id);
    if (this.ids.has(id)) return false;
    this.ids.add(id);
    this.records.push({ doc, view: promote(doc) });
    return true;
  }

  matching(filter) {
    const q = query(filter);
    return this.records.filter((record) => q.test(record.view));
  }

  // Typed documents, in natural order unless sorted.
  find(filter, { sort, skip = 0, limit = 0 } = {}) {
    let records = this.matching(filter);
    if (sort && Object.keys(sort).length) {
      const byView = new Map(records.map((r) => [r.view, r]));
      records = find(records.map((r) => r.view), {}).sort(promote(sort)).all().map((v) => byView.get(v));
    }
    if (skip > 0) records = records.slice(skip);
    if (limit > 0) records = records.slice(0, limit);
    return records.map((r) => r.doc);
  }

  aggregate(pipeline) {
    try {
      return new Aggregator(promote(pipeline)).run(this.records.map((r) => r.view));
    } catch (e) {
      throw new CommandError(2, "BadValue", e.message);
    }
  }

  // One update statement; returns { n, nModified, upserted }.
  update({ q, u, multi = false, upsert = false }) {
    if (Array.isArray(u)) throw new CommandError(2, "BadValue", "pipeline-style updates are not supported by this peer");
    const operators = Object.keys(u).length > 0 && Object.keys(u).every((k) => k.startsWith("$"));
    let records = this.matching(q);
    if (!multi) records = records.slice(0, 1);
    let nModified = 0;
    for (const record of records) {
      const before = BSON.serialize(record.doc);
      let next;
      if (operators) {
        next = typedCopy(record.doc);
        applyOperators(next, u);
        if (keyOf(next._id) !== keyOf(record.doc._id)) {
          throw new CommandError(66, "ImmutableField", "Performing an update on the path '_id' would modify the immutable field '_id'");
        }
      } else {
        if (u._id !== undefined && keyOf(u._id) !== keyOf(record.doc._id)) {
          throw new CommandError(66, "ImmutableField", `After applying the update, the (immutable) field '_id' was found to have been altered to _id: ${BSON.EJSON.stringify(u._id)}`);
        }
        const { _id, ...rest } = u;
        next = { _id: record.doc._id, ...rest };
      }
      if (!BSON.serialize(next).equals(before)) {
        record.doc = next;
        record.view = promote(next);
        ++nModified;
      }
    }
    if (records.length === 0 && upsert) {
      const doc = {};
      if (isPlainDocument(q)) for (const [k, v] of Object.entries(q)) if (!k.startsWith("$") && !isPlainDocument(v)) doc[k] = v;
      if (operators) applyOperators(doc, u);
      else Object.assign(doc, u);
      if (doc._id === undefined) doc._id = new BSON.ObjectId();
      this.add(doc);
      return { n: 1, nModified: 0, upserted: doc._id };
    }
    return { n: records.length, nModified };
  }

  delete({ q, limit }) {
    let records = this.matching(q);
    if (limit === 1) records = records.slice(0, 1);
    const gone = new Set(records);
    this.records = this.records.filter((r) => !gone.has(r));
    for (const r of records) this.ids.delete(keyOf(r.doc._id));
    return records.length;
  }
}

export class Store {
  constructor() {
    this.databases = new Map();
  }

  collection(db, name, create) {
    let collections = this.databases.get(db);
    if (!collections) {
      if (!create) return null;
      collections = new Map();
      this.databases.set(db, collections);
    }
    let collection = collections.get(name);
    if (!collection && create) {
      collection = new Collection();
      collections.set(name, collection);
    }
    return collection ?? null;
  }

  collectionNames(db) {
    return [...(this.databases.get(db)?.keys() ?? [])];
  }

  databaseNames() {
    return [...this.databases.keys()].filter((name) => this.databases.get(name).size > 0);
  }

  drop(db, name) {
    return this.databases.get(db)?.delete(name) ?? false;
  }

  dropDatabase(db) {
    this.databases.delete(db);
  }
}
