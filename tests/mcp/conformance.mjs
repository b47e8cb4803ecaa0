// Runs the MCP conformance suite (server scenarios) against tessel-mcp through the bridge.
// Usage: node conformance.mjs TESSEL_MCP BASELINE; exits with the suite's exit code.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { startBridge } from './bridge.mjs';

const [serverCommand, baselineArg] = process.argv.slice(2);
const baseline = resolve(baselineArg);
const require = createRequire(import.meta.url);
const cli = join(require.resolve('@modelcontextprotocol/conformance/package.json'), '..', 'dist', 'index.js');
const bridge = await startBridge(serverCommand);
const work = mkdtempSync(join(tmpdir(), 'tessel_conformance_'));
const code = await new Promise((resolve) => {
  const p = spawn(process.execPath, [cli, 'server', '--url', bridge.url, '--expected-failures', baseline],
                  { cwd: work, stdio: 'inherit' });
  p.on('exit', (c, signal) => resolve(c ?? (signal ? 1 : 0)));
});
await bridge.close();
rmSync(work, { recursive: true, force: true });
process.exit(code);
