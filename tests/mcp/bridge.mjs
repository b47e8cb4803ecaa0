// A stdio-to-HTTP bridge for the conformance suite: each HTTP session (Streamable HTTP, JSON
// responses) gets its own server child over stdio, and JSON-RPC messages pass through unchanged.
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';

async function readJson(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const text = Buffer.concat(chunks).toString('utf8');
  return text ? JSON.parse(text) : undefined;
}

// Starts the bridge on 127.0.0.1 (a free port); resolves to { url, close }.
export async function startBridge(command, args = []) {
  const sessions = new Map();
  const server = createServer(async (req, res) => {
    try {
      const body = req.method === 'POST' ? await readJson(req) : undefined;
      const id = req.headers['mcp-session-id'];
      let session = id ? sessions.get(id) : undefined;
      if (!session) {
        if (id || req.method !== 'POST' || !isInitializeRequest(body)) {
          res.writeHead(id ? 404 : 400, { 'content-type': 'application/json' });
          res.end(JSON.stringify({ jsonrpc: '2.0', id: null, error: { code: -32000, message: 'No such session' } }));
          return;
        }
        const child = new StdioClientTransport({ command, args, stderr: 'ignore' });
        const http = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          enableJsonResponse: true,
          onsessioninitialized: (sid) => sessions.set(sid, session),
        });
        session = { child, http };
        http.onmessage = (m) => child.send(m).catch(() => {});
        child.onmessage = (m) => http.send(m).catch(() => {});
        http.onclose = () => {
          if (http.sessionId) sessions.delete(http.sessionId);
          child.close().catch(() => {});
        };
        await child.start();
      }
      await session.http.handleRequest(req, res, body);
    } catch (e) {
      if (!res.headersSent) res.writeHead(500);
      res.end(String(e));
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/mcp`,
    close: async () => {
      for (const s of sessions.values()) await s.child.close().catch(() => {});
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
