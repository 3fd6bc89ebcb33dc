/*
 * Holds the session tool script as a string literal compiled into the program, and puts it on disk
 * for agent sessions to run under Node.js. Run as a process, the script reads JSON-RPC messages
 * from standard input and answers initialize, ping, tools/list and tools/call. It turns each tool
 * call into one HTTP request to the links server, taking the method and path from the tool's
 * entry. The C++ side fixes where the script lives under the data folder and rewrites it there
 * only when the file's content differs from the built-in text.
 */
#include "agent/links_server/script.hpp"

#include <system_error>

#include "os/files.hpp"

namespace agent::links_server {

namespace {

// Inside the script, a call is refused before any request when the tool is not offered or the base
// URL or token is empty, which also covers an unset or unreadable token file. POST tools send
// their arguments (or {}) as the body, and GET tools send none. A status outside 200 to 299
// becomes an isError result with the reply's error field, or "HTTP 503" for a 503 whose body is
// {}. A body that is not JSON is taken as the error text itself. Device tools are offered only
// when VANTREL_DEVICE_TOOLS is exactly "1".
constexpr std::string_view script = R"mjs(// vantrel-links.mjs: the vantrel tools of an agent session (MCP over standard input and output).
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";

const BASE = process.env.VANTREL_LINKS_URL ?? "";
const TOKEN = readToken(process.env.VANTREL_LINKS_TOKEN_FILE);
const DEVICE_TOOLS = process.env.VANTREL_DEVICE_TOOLS === "1";

function readToken(file) {
  if (!file) return "";
  try {
    return readFileSync(file, "utf8").replace(/[\r\n]+$/, "");
  } catch {
    return "";
  }
}

const PAGE_RULES =
  "Page rules: send one self-contained HTML document with inline <style> and <script>. Local images written as " +
  "absolute file paths (in an image src, a CSS url() or a script string) are inlined automatically; remote " +
  "http(s) URLs, such as a chart library, load as they are.";
const LAYOUT_GUIDE =
  "Layout: the frame is borderless on the chat's background and as wide as the reply column (768 px at most, " +
  "about 400 px in the editor's chat column, about 320 px on a phone), its left edge aligned with the reply " +
  "text. Use a fluid width with no horizontal padding on the outermost element and no outer card, border or " +
  "banner title. Give charts fixed pixel heights. Let the content set the page height and avoid " +
  "viewport-based heights (100vh, height:100% on html or body): the frame grows to fit the page.";
const THEME_GUIDE =
  "Theme: the app injects the user's theme as CSS custom properties on :root that follow the theme and the " +
  "light or dark mode live: --background (the page background, the same as the chat around the frame), " +
  "--foreground, --muted, --muted-foreground, --card, --card-foreground, --popover, --popover-foreground, " +
  "--secondary, --secondary-foreground, --border, --input, --ring, --primary, --primary-foreground (solid " +
  "buttons), --accent, --accent-foreground (brand accent), --accent-surface, --accent-surface-foreground, " +
  "--destructive, --destructive-foreground, --destructive-surface, --warning, --warning-foreground, " +
  "--warning-surface, --success, --success-foreground, --success-surface, --info, --info-foreground, " +
  "--code-background, --code-foreground, --chart-1 to --chart-6 (categorical chart series), --radius, " +
  "--font-sans, --font-mono. A -foreground colour is the text on a solid fill of its colour; the plain colour " +
  "reads as text on --background. The base stylesheet sets the html background, colour and font (13 px), " +
  "body margin 0 and hides the scrollbar; the page's own CSS overrides it.";

const URL_PROPERTY = {
  type: "string",
  description: "The full URL of the pull request (GitHub) or merge request (GitLab) on this repository's forge.",
};
const DEVICE_ID = {
  type: "string",
  description: "The simulator's UDID from device_list; by default the device open in this chat.",
};

const TOOLS = [
  {
    name: "link_pull_request",
    description:
      "Registers a pull request with this chat. Call it with the full URL right after you create a pull request, " +
      "merge one, or start working on an existing one, and for every layer of a stack. The GitHub and GitLab " +
      "command-line tools do not register pull requests.",
    inputSchema: {
      type: "object",
      properties: {
        url: URL_PROPERTY,
        title: { type: "string", description: "The title shown until the app reads the request from the host." },
      },
      required: ["url"],
    },
    method: "POST",
    path: "/link",
  },
  {
    name: "unlink_pull_request",
    description: "Takes a pull request off this chat's list, for example one linked by mistake.",
    inputSchema: { type: "object", properties: { url: URL_PROPERTY }, required: ["url"] },
    method: "POST",
    path: "/unlink",
  },
  {
    name: "list_thread_pull_requests",
    description:
      "Lists the pull requests registered with this chat. Call it before finishing and link any pull request " +
      "of the work that is missing.",
    inputSchema: { type: "object", properties: {} },
    method: "GET",
    path: "/list",
  },
  {
    name: "html_preview",
    title: "Preview HTML",
    description:
      "Renders an HTML page in the app's headless browser and returns a PNG screenshot, the content height (the " +
      "height the page needs at this width) and the console output (log, info, warning, error and uncaught " +
      "exceptions, with stack traces pointing into page.html). Use it to check and iterate on a page before " +
      "html_render. " + PAGE_RULES + " The page cannot reach this computer or its local network. It gets the " +
      "theme variables and the layout described for html_render.",
    inputSchema: {
      type: "object",
      properties: {
        html: { type: "string", maxLength: 512000, description: "A complete, self-contained HTML document." },
        width: {
          type: "integer",
          description:
            "Viewport width in CSS pixels, 240 to 1600. Default 768 (the reply column); about 360 checks narrow columns.",
        },
        appearance: { type: "string", enum: ["dark", "light"], description: "The theme to preview. Default dark." },
      },
      required: ["html"],
    },
    annotations: { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: true },
    method: "POST",
    path: "/html/preview",
  },
  {
    name: "html_render",
    title: "Render HTML",
    description:
      "Shows a finished page (chart, table, diagram, collage, mockup) inline in this chat, above your final text " +
      "reply; call it before that reply. The reply should neither announce the page nor restate it. Preview " +
      "first. The app fits the frame to the page's height at each reader's width; a height below the page's " +
      "content height caps the frame there and the rest scrolls inside. " + PAGE_RULES + " " + LAYOUT_GUIDE + " " +
      THEME_GUIDE,
    inputSchema: {
      type: "object",
      properties: {
        html: { type: "string", maxLength: 512000, description: "A complete, self-contained HTML document." },
        title: { type: "string", maxLength: 200, description: "A short name for the page." },
        height: {
          type: "integer",
          minimum: 80,
          maximum: 2000,
          description:
            "The frame height in CSS pixels, 80 to 2000: the preview's content height, or less to make long content scroll.",
        },
      },
      required: ["html", "title", "height"],
    },
    annotations: { readOnlyHint: true, destructiveHint: false, idempotentHint: false, openWorldHint: true },
    method: "POST",
    path: "/html/render",
  },
];

const DEVICE_TOOL_LIST = [
  {
    name: "device_list",
    title: "List devices",
    description:
      "Lists the iOS Simulators of this computer, booted or not, and the device already open in this chat. Call " +
      "it before device_open when no device id is known.",
    inputSchema: { type: "object", properties: {} },
    annotations: { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: false },
    method: "GET",
    path: "/device/list",
  },
  {
    name: "device_open",
    title: "Open device",
    description:
      "Opens a booted simulator for this chat so that the user can watch it in the chat's simulator preview. " +
      "Returns the agent-device launcher and the flags that pin every command to the device; drive the device " +
      "with that command line afterwards. A stopped simulator must be booted first; the error says how.",
    inputSchema: {
      type: "object",
      properties: {
        deviceId: {
          type: "string",
          description: "The simulator's UDID from device_list; by default the first booted simulator.",
        },
      },
    },
    annotations: { readOnlyHint: false, destructiveHint: false, idempotentHint: true, openWorldHint: true },
    method: "POST",
    path: "/device/open",
  },
  {
    name: "device_screenshot",
    title: "Screenshot device",
    description:
      "Captures the open device's current screen as a PNG image saved with the chat's screenshots, to see what " +
      "the user sees. Taps and text go through the agent-device command line.",
    inputSchema: { type: "object", properties: { deviceId: DEVICE_ID } },
    annotations: { readOnlyHint: true, destructiveHint: false, idempotentHint: true, openWorldHint: true },
    method: "POST",
    path: "/device/screenshot",
  },
  {
    name: "device_close",
    title: "Close device",
    description: "Releases the device open in this chat; shutdown=true also powers the simulator off.",
    inputSchema: {
      type: "object",
      properties: {
        deviceId: DEVICE_ID,
        shutdown: { type: "boolean", description: "Also shut the simulator down. Default false." },
      },
    },
    annotations: { readOnlyHint: false, destructiveHint: true, idempotentHint: true, openWorldHint: true },
    method: "POST",
    path: "/device/close",
  },
];

const OFFERED = DEVICE_TOOLS ? [...TOOLS, ...DEVICE_TOOL_LIST] : TOOLS;

function described({ name, title, description, inputSchema, annotations }) {
  const tool = { name };
  if (title !== undefined) tool.title = title;
  tool.description = description;
  tool.inputSchema = inputSchema;
  if (annotations !== undefined) tool.annotations = annotations;
  return tool;
}

function pretty(value) {
  return JSON.stringify(value, null, 2);
}

async function callTool(params) {
  const name = params?.name;
  const tool = OFFERED.find((t) => t.name === name);
  if (!tool) throw new Error(`Unknown tool: ${name}`);
  if (!BASE || !TOKEN) throw new Error("The vantrel links endpoint is not configured.");

  const init = {
    method: tool.method,
    headers: { authorization: `Bearer ${TOKEN}`, "content-type": "application/json" },
  };
  if (tool.method === "POST") init.body = JSON.stringify(params.arguments ?? {});
  const response = await fetch(BASE + tool.path, init);
  const text = await response.text();
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    reply = { error: text };
  }

  if (response.status < 200 || response.status > 299) {
    const error = reply !== null && typeof reply === "object" ? reply.error : undefined;
    const message = error === undefined || error === null ? `HTTP ${response.status}` : error;
    return { content: [{ type: "text", text: typeof message === "string" ? message : pretty(message) }], isError: true };
  }
  if (tool.name === "html_preview") {
    return {
      content: [
        { type: "text", text: pretty(reply.preview) },
        { type: "image", data: reply.png, mimeType: "image/png" },
      ],
    };
  }
  if (tool.name === "device_screenshot") {
    return {
      content: [
        { type: "text", text: pretty({ device: reply.device, screenshot: reply.screenshot }) },
        { type: "image", data: reply.png, mimeType: "image/png" },
      ],
    };
  }
  return { content: [{ type: "text", text: pretty(reply) }] };
}

class MethodNotFound extends Error {}

async function handle(method, params) {
  switch (method) {
    case "initialize":
      return {
        protocolVersion: params?.protocolVersion ?? "2025-06-18",
        capabilities: { tools: {} },
        serverInfo: { name: "vantrel", version: "1.0.0" },
      };
    case "ping":
      return {};
    case "tools/list":
      return { tools: OFFERED.map(described) };
    case "tools/call":
      return callTool(params);
    default:
      throw new MethodNotFound(`Method not found: ${method}`);
  }
}

function send(message) {
  process.stdout.write(JSON.stringify(message) + "\n");
}

async function onMessage(message) {
  const isRequest = Object.prototype.hasOwnProperty.call(message, "id");
  const id = message.id;
  if (!isRequest && message.method.startsWith("notifications/")) return;
  try {
    const result = await handle(message.method, message.params);
    if (isRequest) send({ jsonrpc: "2.0", id, result });
  } catch (error) {
    if (!isRequest) return;
    const code = error instanceof MethodNotFound ? -32601 : -32603;
    send({ jsonrpc: "2.0", id, error: { code, message: error?.message ?? String(error) } });
  }
}

const pending = new Set();
const lines = createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on("line", (line) => {
  if (line.trim() === "") return;
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    send({ jsonrpc: "2.0", id: null, error: { code: -32700, message: "Parse error" } });
    return;
  }
  if (message === null || typeof message !== "object" || Array.isArray(message)) return;
  if (typeof message.method !== "string") return;
  // Each message is handled on its own: a slow tool call never holds up the next line.
  const task = onMessage(message).finally(() => pending.delete(task));
  pending.add(task);
});
// At the end of input the calls already made still get their answers; then the script ends.
lines.on("close", async () => {
  await Promise.allSettled([...pending]);
  process.exit(0);
});
)mjs";

}  // namespace

// Answers a view of the literal, which lives for the whole run, so the view stays valid wherever
// it is kept. In that text, a line that does not parse gets a JSON-RPC parse error (-32700) with
// id null. Parsed lines that are not objects with a string method are dropped silently. A message
// without an id still runs unless its method starts with "notifications/", but it never gets an
// answer. A failing request answers -32601 for an unknown method and -32603 for any other error.
// html_preview and device_screenshot replies come back as a text part plus a PNG image part taken
// from the reply's png field.
std::string_view script_text() { return script; }

// Only joins paths and touches no file. This lets write_script and any caller that needs the
// script's location derive it the same way, so they cannot disagree about where the file is.
std::filesystem::path script_path(const std::filesystem::path& data_dir) {
  return data_dir / "agent" / "mcp" / "vantrel-links.mjs";
}

// Returns the same path whether the file already matched or was just written, so callers cannot
// tell which of the two happened.
std::expected<std::filesystem::path, std::string> write_script(const std::filesystem::path& data_dir) {
  const auto path = script_path(data_dir);
  // Both layers of read_file's result must hold: the read must succeed and it must yield content.
  // Only when that content equals the literal byte for byte is the write skipped. A missing,
  // unreadable or different file falls through to the write below.
  if (auto read = os::read_file(path); read && *read && **read == script) return path;
  // The error_code overload is used, so a failure to create the folders is reported here instead
  // of being thrown.
  std::error_code error;
  // Runs on every write. Folders that already exist are not an error, and on first use this
  // creates agent/ and agent/mcp/ under the data folder.
  std::filesystem::create_directories(path.parent_path(), error);
  // A folder failure and a write failure give the same message, with the underlying cause not
  // passed on. Mode 0644 lets only the owner write the file and lets anyone read it.
  if (error || !os::write_atomic(path, script, 0644))
    return std::unexpected(std::string("The links script could not be written."));
  // Reached after a successful write. The next call finds equal content and leaves the file, and
  // its modification time, alone.
  return path;
}

}  // namespace agent::links_server
