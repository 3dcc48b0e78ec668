// A minimal MCP server on the SDK's own Server class and stdio transport, the yardstick of
// the MCP bench: five tools answered from an in-memory model.
//
//   node bench_server.mjs MODEL
//
// MODEL is a JSON file {"tools": [...], "devices": [{"name", "points": [{"point",
// "direction", "pulse", "type", "unit", "description", "value"}]}]}: "tools" is what
// tools/list answers, the devices are what the tools list, read, write and pulse. Results
// carry the same text content and structured content as the controller's list_devices and
// list_points; read, write and pulse answer in the same shape.
import { readFileSync } from "node:fs";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

if (process.argv.length !== 3) {
  console.error("usage: node bench_server.mjs MODEL");
  process.exit(2);
}
const model = JSON.parse(readFileSync(process.argv[2], "utf8"));
const devices = new Map(model.devices.map((device) => [device.name, device]));

// A value's plain text as the controller writes it.
const plain = (p) => (p.type === "FLOAT" ? p.value.toFixed(2) : String(p.value));
const success = (text, structuredContent) => ({ content: [{ type: "text", text }], structuredContent });
const failure = (text) => ({ content: [{ type: "text", text }], isError: true });

function listDevices() {
  const list = model.devices.map((device) => ({ device: device.name, points: device.points.length }));
  return success(list.map((d) => `${d.device}  ${d.points} points\n`).join(""), { count: list.length, devices: list });
}

function listPoints(name) {
  const device = devices.get(name);
  if (!device) return failure(`Unknown device "${name}". Call list_devices for the devices that expose points.`);
  const lines = device.points.map(
    (p) =>
      `${p.point}  ${p.pulse ? "pulse" : p.direction}  ${p.type}${p.unit ? " " + p.unit : ""}  ${plain(p)}` +
      `${p.description ? "  " + p.description : ""}\n`,
  );
  return success(`${name}: ${device.points.length} points\n` + lines.join(""), {
    device: name,
    count: device.points.length,
    points: device.points,
  });
}

function findPoint(id) {
  const slash = id.indexOf("/");
  const device = devices.get(id.slice(0, slash));
  const point = device?.points.find((p) => p.point === id.slice(slash + 1));
  return point ? { device, point } : null;
}

function pointResult(id, text) {
  const found = findPoint(id);
  if (!found) return failure(`Unknown point "${id}". Call list_points for the exposed points.`);
  return success(text(found.point), { id, device: found.device.name, ...found.point });
}

const server = new Server({ name: "bench", version: "1.0.0" }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: model.tools }));
server.setRequestHandler(CallToolRequestSchema, async ({ params }) => {
  const args = params.arguments ?? {};
  switch (params.name) {
    case "list_devices":
      return listDevices();
    case "list_points":
      return listPoints(String(args.device));
    case "read_point":
      return pointResult(String(args.point), (p) => `${plain(p)}${p.unit ? " " + p.unit : ""}`);
    case "write_point":
      return pointResult(String(args.point), (p) => {
        p.value = args.value;
        return `${args.point} = ${p.value}`;
      });
    case "pulse_point":
      return pointResult(String(args.point), () => `${args.point} pulsed`);
    default:
      return failure(`Unknown tool "${params.name}".`);
  }
});
await server.connect(new StdioServerTransport());
