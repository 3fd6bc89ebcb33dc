// An Agent Client Protocol agent on the published SDK's agent-side connection over stdio, for the
// adapter's tests. The SDK parses every request we send with its schemas and answers a malformed one
// with an error, so a wrong field fails the test that sent it.
//
//   node agent.mjs [--state FILE] [--no-load]
//
// Sessions (and their conversation, replayed by session/load) live in the state file so that a
// second process can load them. The last line of a prompt's first text block picks the turn:
//   "permission [PATH]"  an edit of PATH (default notes.txt) that asks for permission first
//   "wait"               runs until session/cancel
//   "exit"               writes one chunk, then the process exits with status 3
//   anything else        a thought, a plan and a two-chunk answer
import { readFileSync, writeFileSync } from "node:fs";
import { isAbsolute, join } from "node:path";
import { Readable, Writable } from "node:stream";
import { agent, ndJsonStream, RequestError, methods } from "@agentclientprotocol/sdk";

const argv = process.argv.slice(2);
const stateFile = argv.includes("--state") ? argv[argv.indexOf("--state") + 1] : null;
const loadSession = !argv.includes("--no-load");
const sessions = stateFile ? JSON.parse(readFileSync(stateFile, { encoding: "utf8", flag: "a+" }) || "{}") : {};
const save = () => stateFile && writeFileSync(stateFile, JSON.stringify(sessions));
const cancels = new Map(); // session id -> resolve of the running prompt's cancel

const modes = (s) => ({ currentModeId: s.mode, availableModes: ["default", "acceptEdits", "bypassPermissions"].map((id) => ({ id, name: id })) });
const configOptions = (s) => [{ id: "model", name: "Model", category: "model", type: "select", currentValue: s.model,
  options: [{ value: "fast", name: "Fast" }, { value: "deep", name: "Deep" }] }];
const known = (id) => { if (!sessions[id]) throw new RequestError(-32002, `Session ${id} not found`); return sessions[id]; };

async function turn({ params, client }) {
  const s = known(params.sessionId);
  const text = params.prompt.filter((b) => b.type === "text").map((b) => b.text).join("\n");
  const command = (params.prompt.find((b) => b.type === "text")?.text ?? "").split("\n").pop(); // the request's last line
  const update = (u) => client.notify(methods.client.session.update, { sessionId: params.sessionId, update: u });
  const say = (t) => { s.history.push({ role: "agent", text: t }); return update({ sessionUpdate: "agent_message_chunk", content: { type: "text", text: t } }); };
  const cancelled = new Promise((resolve) => cancels.set(params.sessionId, resolve));
  s.history.push({ role: "user", text });
  save();
  try {
    if (command.startsWith("permission")) {
      const path = command.split(/\s+/)[1] ?? "notes.txt";
      const abs = isAbsolute(path) ? path : join(s.cwd, path);
      const toolCallId = `edit-${s.history.length}`;
      await update({ sessionUpdate: "tool_call", toolCallId, title: `Edit ${path}`, kind: "edit", status: "pending",
        locations: [{ path: abs }], content: [{ type: "diff", path: abs, oldText: "old\n", newText: "new\n" }] });
      const options = [{ optionId: "yes", name: "Allow", kind: "allow_once" }, { optionId: "always", name: "Always", kind: "allow_always" },
        { optionId: "no", name: "Reject", kind: "reject_once" }];
      const answer = await client.request(methods.client.session.requestPermission, { sessionId: params.sessionId, toolCall: { toolCallId }, options });
      const o = answer?.outcome;
      const valid = Object.keys(answer ?? {}).join() === "outcome" && (o?.outcome === "cancelled" && Object.keys(o).length === 1
        || o?.outcome === "selected" && Object.keys(o).length === 2 && options.some((x) => x.optionId === o.optionId));
      if (!valid) throw RequestError.invalidParams(answer, "malformed permission outcome");
      if (o.outcome === "cancelled") return { stopReason: "cancelled" };
      const allowed = o.optionId !== "no";
      await update({ sessionUpdate: "tool_call_update", toolCallId, status: allowed ? "completed" : "failed" });
      await say(allowed ? "Edited." : "Left alone.");
    } else if (command.startsWith("wait")) {
      await update({ sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "Waiting." } });
      await cancelled;
      return { stopReason: "cancelled" };
    } else if (command.startsWith("exit")) {
      await say("Bye");
      process.exit(3);
    } else {
      await update({ sessionUpdate: "agent_thought_chunk", content: { type: "text", text: "Thinking." } });
      await update({ sessionUpdate: "plan", entries: [{ content: "Answer", priority: "high", status: "in_progress" }] });
      await say("Hello");
      await say(`, you said: ${text}`);
    }
    save();
    return { stopReason: "end_turn" };
  } finally {
    cancels.delete(params.sessionId);
  }
}

agent({ name: "vantrel-test-agent" })
  .onRequest(methods.agent.initialize, () => ({ protocolVersion: 1, agentInfo: { name: "sdk-agent", version: "2.4.0" },
    agentCapabilities: { loadSession, promptCapabilities: { image: true } } }))
  .onRequest(methods.agent.session.new, ({ params }) => {
    const sessionId = `s-${Date.now()}-${Math.floor(Math.random() * 1e6)}`;
    const s = (sessions[sessionId] = { cwd: params.cwd, mode: "default", model: "fast", history: [], mcpServers: params.mcpServers });
    save();
    return { sessionId, modes: modes(s), configOptions: configOptions(s) };
  })
  .onRequest(methods.agent.session.load, async ({ params, client }) => {
    const s = known(params.sessionId);
    for (const h of s.history) {
      await client.notify(methods.client.session.update, { sessionId: params.sessionId,
        update: { sessionUpdate: h.role === "user" ? "user_message_chunk" : "agent_message_chunk", content: { type: "text", text: h.text } } });
    }
    return { modes: modes(s), configOptions: configOptions(s) };
  })
  .onRequest(methods.agent.session.setMode, ({ params }) => {
    const s = known(params.sessionId);
    if (!modes(s).availableModes.some((m) => m.id === params.modeId)) throw RequestError.invalidParams(params, "unknown mode");
    s.mode = params.modeId;
    save();
    return {};
  })
  .onRequest(methods.agent.session.setConfigOption, ({ params }) => {
    const s = known(params.sessionId);
    if (params.configId !== "model" || !["fast", "deep"].includes(params.value)) throw RequestError.invalidParams(params, "unknown option");
    s.model = params.value;
    save();
    return { configOptions: configOptions(s) };
  })
  .onRequest(methods.agent.session.prompt, turn)
  .onNotification(methods.agent.session.cancel, ({ params }) => cancels.get(params.sessionId)?.())
  .connect(ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin)));
