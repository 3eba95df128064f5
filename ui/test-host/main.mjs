// Serves the built page with the test host's bridge, for trying the page by hand:
//   node test-host/main.mjs [--driver <ptm_command_driver>] [--port <n>] [--answer <path>]...
// Without --driver the page runs as a plain browser sees it. Each --answer is the reply to the next
// file dialog, in order; dialogs beyond them are cancelled.
import { fileURLToPath } from "node:url";
import { startHost } from "./host.mjs";

const args = process.argv.slice(2);
const options = { dist: fileURLToPath(new URL("../dist", import.meta.url)), driver: null, port: 0 };
const answers = [];
for (let i = 0; i < args.length; i += 2) {
  const [flag, value] = [args[i], args[i + 1]];
  if (flag === "--driver") options.driver = value;
  else if (flag === "--port") options.port = Number(value);
  else if (flag === "--answer") answers.push(value);
  else {
    console.error(`unknown option ${flag}`);
    process.exit(2);
  }
}
const host = await startHost(options);
for (const a of answers) host.answerDialog(a);
console.log(`serving the page at ${host.url}${options.driver ? "" : " (no bridge)"}`);
const stop = async () => {
  await host.close();
  process.exit(0);
};
process.on("SIGINT", stop);
process.on("SIGTERM", stop);
