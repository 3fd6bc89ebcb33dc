// Runs the links script under the published MCP client, as an agent program would: connects over
// standard input and output, lists the tools, makes the calls given as JSON in argv[3], and prints
// one JSON line {"server", "tools", "results"} (a failed call gives {"thrown": message}).
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [script, callsText] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: process.execPath,
  args: [script],
  env: { ...process.env },
  stderr: "inherit",
});
const client = new Client({ name: "vantrel-links-test", version: "1.0.0" });
await client.connect(transport);
const listed = await client.listTools();
const results = [];
for (const call of JSON.parse(callsText ?? "[]")) {
  try {
    results.push(await client.callTool(call));
  } catch (error) {
    results.push({ thrown: error.message });
  }
}
process.stdout.write(JSON.stringify({ server: client.getServerVersion(), tools: listed.tools, results }) + "\n");
await client.close();
