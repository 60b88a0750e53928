// Test tool: connects the official MCP SDK client to `parlox mcp` over stdio, lists the tools
// and calls parlox_whoami, then prints one JSON line with what it saw.
// Usage: node client.mjs <parlox binary> <home> <agent>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [bin, home, agent] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: bin,
  args: ["--home", home, "mcp", "--agent", agent],
  env: { HOME: process.env.HOME ?? "", PATH: process.env.PATH ?? "" },
  stderr: "inherit",
});
const client = new Client({ name: "parlox-sdk-check", version: "1.0.0" });
await client.connect(transport);
const listed = await client.listTools();
const whoami = await client.callTool({ name: "parlox_whoami", arguments: {} });
console.log(
  JSON.stringify({
    server: client.getServerVersion(),
    tools: listed.tools.map((t) => t.name),
    whoami,
  }),
);
await client.close();
