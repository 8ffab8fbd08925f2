// Runs in a sandboxed frame of the fixture page, an origin of its own: its
// calls, with and without CORS, must never reach the bridge.
const probe = (mode) =>
  fetch("quenfeldb://localhost/ipc/fixture_probe", {
    method: "POST",
    body: "{}",
    mode,
    headers: { "Content-Type": "application/json" },
  })
    .then((response) => mode + " " + response.type, (error) => mode + " failed");
Promise.all([probe("cors"), probe("no-cors")]).then((outcomes) => parent.postMessage(outcomes, "*"));
