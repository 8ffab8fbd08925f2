// Takes the same large answer as texts, as the page's transport asks for it,
// again and again, dropping each; after each read "fixture_mark" lets the
// host note its memory. Reports the reads' sizes through "fixture_report".
const post = (cmd, body, headers = {}) =>
  fetch("/ipc/" + cmd, { method: "POST", body, headers: { "Content-Type": "application/json", ...headers } });

const readTexts = async () => {
  const ipc = window.__QDB_IPC__;
  const id = ipc.answer();
  const response = await post("fixture_large", "{}", { "X-Quenfeldb-Answer": id });
  await response.text();
  if (response.headers.get("X-Quenfeldb-Answer") !== id) {
    ipc.forget(id);
    return -1;
  }
  const pieces = await ipc.take(id);
  return pieces.reduce((size, piece) => size + piece.length, 0);
};

async function main() {
  const sizes = [];
  for (let i = 1; i <= 10; i++) {
    sizes.push(await readTexts());
    await (await post("fixture_mark", String(i))).text();
  }
  await post("fixture_report", JSON.stringify({ sizes }));
}

main().catch((e) => post("fixture_report", JSON.stringify({ error: String(e) })));
