// The shell's own page: it proves the bridge by asking the commands a few questions.
const bridge = window.__PENTIMO__;
const status = document.getElementById("status");
const rows = document.querySelector("#answers tbody");
const MISSING = "/nowhere/not-an-artwork.kra";

const questions = [
  ["get_store_root", {}],
  ["is_repository", { path: MISSING }],
  ["list_branches", { path: MISSING }],
  ["is_repository", {}],
  ["Is_repository", { path: MISSING }],
];

function answerRow(command, args, answer, failed) {
  const row = document.createElement("tr");
  const name = document.createElement("td");
  name.textContent = `${command} ${JSON.stringify(args)}`;
  const value = document.createElement("td");
  value.textContent = failed ? answer : JSON.stringify(answer);
  if (failed) value.className = "failed";
  row.append(name, value);
  return row;
}

// The table is replaced whole once every answer is in, so the buttons below it do not move while
// the questions are out.
async function ask() {
  status.textContent = "Asking…";
  const answers = [];
  for (const [command, args] of questions) {
    try {
      answers.push(answerRow(command, args, await bridge.invoke(command, args), false));
    } catch (error) {
      answers.push(answerRow(command, args, error, true));
    }
  }
  rows.replaceChildren(...answers);
  status.textContent = "Pentimo is running";
  document.documentElement.dataset.bridge = "ok";
}

let chosen = null;

async function choose() {
  const path = await bridge.dialog.open({
    title: "Choose an artwork",
    filters: [{ name: "Krita artworks", extensions: ["kra"] }, { name: "Backups", extensions: ["zip"] }],
  });
  chosen = path;
  document.getElementById("check").disabled = !path;
  document.getElementById("chosen").textContent = path ? `Chosen: ${path}` : "Nothing chosen.";
}

async function check() {
  try {
    const tracked = await bridge.invoke("is_repository", { path: chosen });
    document.getElementById("chosen").textContent = `${chosen} is ${tracked ? "tracked" : "not tracked"}.`;
  } catch (error) {
    document.getElementById("chosen").textContent = error;
  }
}

if (!bridge) {
  status.textContent = "Browser preview: no desktop shell";
} else {
  document.getElementById("again").addEventListener("click", ask);
  document.getElementById("open").addEventListener("click", choose);
  document.getElementById("check").addEventListener("click", check);
  document.getElementById("minimize").addEventListener("click", () => bridge.window.minimize());
  document.getElementById("maximize").addEventListener("click", () => bridge.window.toggleMaximize());
  document.getElementById("close").addEventListener("click", () => bridge.window.close());
  document.querySelector(".titlebar").addEventListener("mousedown", (event) => {
    if (event.button === 0 && event.target.hasAttribute("data-drag")) bridge.window.startDragging();
  });
  ask();
}
