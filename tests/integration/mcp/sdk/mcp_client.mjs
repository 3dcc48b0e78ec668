// The MCP SDK's Client over its stdio transport, driving a server program (the bridge):
//
//   node mcp_client.mjs STEPS -- COMMAND [ARGS...]
//
// STEPS is a JSON list run in order after initialize: {"list": true} (tools/list) or
// {"call": NAME, "arguments": {...}} (tools/call), each optionally with "repeat": N (the
// step runs N times and prints one line with "ms", the mean milliseconds per run). Each
// step prints one line: {"result": ...} or {"error": {"code", "message", "data"}}. The first
// line is {"initialized": {"serverInfo", "protocolVersion", "capabilities"}}.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const split = process.argv.indexOf("--");
if (split < 3 || split + 1 >= process.argv.length) {
  console.error("usage: node mcp_client.mjs STEPS -- COMMAND [ARGS...]");
  process.exit(2);
}
const steps = JSON.parse(process.argv[2]);
const [command, ...args] = process.argv.slice(split + 1);

const print = (value) => process.stdout.write(JSON.stringify(value) + "\n");
const failure = (e) => ({ error: { code: e.code ?? null, message: e.message, data: e.data ?? null } });

const transport = new StdioClientTransport({ command, args, stderr: "inherit" });
const client = new Client({ name: "vorn-test", version: "1.0.0" }, { capabilities: {} });
try {
  await client.connect(transport, { timeout: 60000 });
  print({
    initialized: {
      serverInfo: client.getServerVersion(),
      protocolVersion: transport.protocolVersion ?? null,
      capabilities: client.getServerCapabilities(),
    },
  });
} catch (e) {
  print(failure(e));
  await client.close();
  process.exit(1);
}
for (const step of steps) {
  const run = () =>
    step.list
      ? client.listTools(undefined, { timeout: 60000 })
      : client.callTool({ name: step.call, arguments: step.arguments ?? {} }, undefined, { timeout: 60000 });
  const repeat = step.repeat ?? 1;
  try {
    const start = process.hrtime.bigint();
    let result;
    for (let i = 0; i < repeat; i++) result = await run();
    const ms = Number(process.hrtime.bigint() - start) / 1e6 / repeat;
    print(repeat > 1 ? { result, ms } : { result });
  } catch (e) {
    print(failure(e));
  }
}
await client.close();
