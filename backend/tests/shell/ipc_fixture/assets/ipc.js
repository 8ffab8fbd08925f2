// Calls the bridge over the scheme's /ipc/ road as the page's transport does
// and reports what came back through "fixture_report".
const call = async (cmd, body, type = "application/json") => {
  const response = await fetch("/ipc/" + cmd, { method: "POST", body, headers: { "Content-Type": type } });
  return { status: response.status, text: await response.text() };
};

// As the page's transport asks for an answer: a large one may come as pieces
// handed to window.__QDB_IPC__ instead of the body, texts or (wide ones) bytes.
const callTexts = async (cmd, body) => {
  const ipc = window.__QDB_IPC__;
  const id = ipc.answer();
  const headers = { "Content-Type": "application/json", "X-Quenfeldb-Answer": String(id) };
  const response = await fetch("/ipc/" + cmd, { method: "POST", body, headers });
  const text = await response.text();
  if (response.headers.get("X-Quenfeldb-Answer") !== String(id)) {
    ipc.forget(id);
    return { status: response.status, via: "body", text };
  }
  const pieces = await ipc.take(id);
  const decoder = new TextDecoder();
  return {
    status: response.status,
    via: "texts",
    pieces: pieces.length,
    bytePieces: pieces.filter((piece) => typeof piece !== "string").length,
    bodyLength: text.length,
    text: pieces.map((piece) => (typeof piece === "string" ? piece : decoder.decode(piece))).join(""),
  };
};

async function probeFrame() {
  const outcome = new Promise((resolve) => window.addEventListener("message", (e) => resolve(e.data)));
  const frame = document.createElement("iframe");
  frame.sandbox = "allow-scripts";
  frame.src = "/probe.html";
  document.body.append(frame);
  return outcome;
}

async function main() {
  // The host holds this answer until the large call: later calls are answered meanwhile.
  const held = call("fixture_hold", "{}");
  const echo = await call("fixture_echo", '{"n":18446744073709551615}');
  const large = await call("fixture_large", "{}");
  const returned = await call("fixture_return", large.text);
  const heldAnswer = await held;
  const texts = await callTexts("fixture_large_whole", "{}");
  const textsReturned = await call("fixture_return", texts.text);
  const cut = await callTexts("fixture_cut", "{}");
  const small = await callTexts("fixture_echo", "[1]");
  const refused = await call("plugin%3Aprocess%7Cexit", "{}");
  const malformed = await call("%zz", "{}");
  const plain = await call("fixture_echo", "{}", "text/plain");
  const get = await fetch("/ipc/fixture_echo");
  const probe = await probeFrame();
  await call("fixture_report", JSON.stringify({
    echo,
    large: { status: large.status, length: large.text.length },
    returned,
    held: heldAnswer,
    texts: { status: texts.status, via: texts.via, pieces: texts.pieces, bytePieces: texts.bytePieces, bodyLength: texts.bodyLength },
    textsReturned,
    cut: { status: cut.status, via: cut.via, bytes: new TextEncoder().encode(cut.text).length },
    small,
    refused,
    malformed,
    plain,
    get: { status: get.status, text: await get.text() },
    probe,
  }));
}
main().catch((error) => call("fixture_report", JSON.stringify({ error: String(error) })));
