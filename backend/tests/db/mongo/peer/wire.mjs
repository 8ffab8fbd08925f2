// MongoDB wire framing: OP_MSG both ways, the legacy OP_QUERY that drivers
// open with and its OP_REPLY.
import * as BSON from "bson";

export const OP_REPLY = 1;
export const OP_QUERY = 2004;
export const OP_MSG = 2013;

const CHECKSUM_PRESENT = 1;
export const MORE_TO_COME = 2;

// Values as stored: Int32, Int64 and Double stay apart, regexes stay BSON's.
export const TYPED = { promoteValues: false, bsonRegExp: true };

function cstring(buffer, at) {
  const end = buffer.indexOf(0, at);
  if (end < 0) throw new Error("unterminated cstring");
  return [buffer.toString("utf8", at, end), end + 1];
}

function documentAt(buffer, at) {
  const size = buffer.readInt32LE(at);
  return [buffer.subarray(at, at + size), at + size];
}

// Splits complete messages off the front of `buffer`; returns [messages, rest].
export function takeMessages(buffer) {
  const messages = [];
  while (buffer.length >= 16) {
    const length = buffer.readInt32LE(0);
    if (length < 16 || length > 48_000_000) throw new Error(`bad message length ${length}`);
    if (buffer.length < length) break;
    messages.push(buffer.subarray(0, length));
    buffer = buffer.subarray(length);
  }
  return [messages, buffer];
}

// A request as { requestId, opCode, flags, db, command (typed), raw (the
// command's sections merged, for the log) }.
export function parseRequest(message) {
  const requestId = message.readInt32LE(4);
  const opCode = message.readInt32LE(12);
  if (opCode === OP_MSG) {
    const flags = message.readUInt32LE(16);
    const end = message.length - (flags & CHECKSUM_PRESENT ? 4 : 0);
    let at = 20;
    let command = null;
    const sequences = [];
    while (at < end) {
      const kind = message[at++];
      if (kind === 0) {
        let body;
        [body, at] = documentAt(message, at);
        command = BSON.deserialize(body, TYPED);
      } else if (kind === 1) {
        const size = message.readInt32LE(at);
        const sectionEnd = at + size;
        let name;
        [name, at] = cstring(message, at + 4);
        const docs = [];
        while (at < sectionEnd) {
          let doc;
          [doc, at] = documentAt(message, at);
          docs.push(BSON.deserialize(doc, TYPED));
        }
        sequences.push([name, docs]);
      } else {
        throw new Error(`unknown OP_MSG section kind ${kind}`);
      }
    }
    if (!command) throw new Error("OP_MSG without a body");
    for (const [name, docs] of sequences) command[name] = docs;
    const db = command.$db;
    return { requestId, opCode, flags, db, command };
  }
  if (opCode === OP_QUERY) {
    let [collection, at] = cstring(message, 20);
    at += 8; // numberToSkip, numberToReturn
    const [body] = documentAt(message, at);
    let command = BSON.deserialize(body, TYPED);
    // Legacy commands may come wrapped with their read preference.
    if (command.$query) command = command.$query;
    const db = collection.endsWith(".$cmd") ? collection.slice(0, -5) : collection;
    return { requestId, opCode, flags: 0, db, command };
  }
  throw new Error(`unsupported opCode ${opCode}`);
}

function header(length, requestId, responseTo, opCode) {
  const buffer = Buffer.alloc(16);
  buffer.writeInt32LE(length, 0);
  buffer.writeInt32LE(requestId, 4);
  buffer.writeInt32LE(responseTo, 8);
  buffer.writeInt32LE(opCode, 12);
  return buffer;
}

let nextReplyId = 1;

// The reply to `request` in the form it asked in.
export function encodeReply(request, reply) {
  const body = BSON.serialize(reply);
  const id = nextReplyId++;
  if (request.opCode === OP_QUERY) {
    const fields = Buffer.alloc(20);
    fields.writeInt32LE(0, 0); // responseFlags
    fields.writeBigInt64LE(0n, 4); // cursorID
    fields.writeInt32LE(0, 12); // startingFrom
    fields.writeInt32LE(1, 16); // numberReturned
    const length = 16 + fields.length + body.length;
    return Buffer.concat([header(length, id, request.requestId, OP_REPLY), fields, body]);
  }
  const flags = Buffer.alloc(5); // flagBits 0, then section kind 0
  const length = 16 + flags.length + body.length;
  return Buffer.concat([header(length, id, request.requestId, OP_MSG), flags, body]);
}
