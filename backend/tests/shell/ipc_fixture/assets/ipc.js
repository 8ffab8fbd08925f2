// Calls the bridge over the scheme's /ipc/ road as the page's transport does
// and reports what came back through "fixture_report".
const call = async (cmd, body, type = "application/json") => {
  const response = await fetch("/ipc/" + cmd, { method: "POST", body, headers: { "Content-Type": type } });
  return { status: response.status, text: await response.text() };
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
    refused,
    malformed,
    plain,
    get: { status: get.status, text: await get.text() },
    probe,
  }));
}
main().catch((error) => call("fixture_report", JSON.stringify({ error: String(error) })));
