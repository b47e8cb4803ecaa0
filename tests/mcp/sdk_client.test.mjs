// Both servers driven by the official TypeScript SDK client over stdio.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const { TESSEL_MCP, CORVID_MCP, TESSEL_SOURCE_DIR } = process.env;
const fixture = (rel) => readFileSync(join(TESSEL_SOURCE_DIR, rel), 'utf8');
const expectedTools = (name) => JSON.parse(fixture(`tests/fixtures/mcp/${name}`));

async function connect(command, env = {}) {
  const client = new Client({ name: 'tessel-sdk-test', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command, args: [], stderr: 'ignore', env: { ...process.env, ...env } }));
  return client;
}

test('Tessel MCP through the SDK client', async () => {
  const client = await connect(TESSEL_MCP);
  try {
    assert.equal(client.getServerVersion().name, 'Tessel MCP');
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => [t.name, t.description]),
                     expectedTools('tessel_mcp_tools.json').map((t) => [t.name, t.description]));

    const model = fixture('tests/fixtures/mcp/small.mod');
    const solved = await client.callTool({ name: 'solve_strings_tool', arguments: { model_text: model } });
    assert.equal(solved.isError, false);
    assert.equal(solved.structuredContent.status, 'OPTIMAL');
    assert.equal(solved.structuredContent.objective_value, 11);
    assert.deepEqual(JSON.parse(solved.content[0].text).solution, { x: 3, y: 1 });

    const script = await client.callTool({ name: 'export_py_strings_tool', arguments: { model_text: model, solver: 'HiGHS' } });
    assert.equal(script.isError, false);
    assert.match(script.content[0].text, /linprog\(/);
    assert.match(script.content[0].text, /results_container\['scipy_output'\]/);

    const grammar = await client.callTool({ name: 'read_tessel_grammar_tool', arguments: {} });
    assert.equal(grammar.content[0].text, fixture('tessel/grammars/Tessel grammar.md'));

    const bad = await client.callTool({ name: 'solve_strings_tool', arguments: { model_text: 'dvar float x; minimize x subject to { x >= ; }' } });
    assert.equal(bad.isError, true);
    assert.match(bad.content[0].text, /^Error executing tool solve_strings_tool: /);

    assert.deepEqual(await client.ping(), {});
  } finally {
    await client.close();
  }
});

test('Corvid MCP through the SDK client', async () => {
  const client = await connect(CORVID_MCP, { OPENAI_API_KEY: '' });
  try {
    assert.equal(client.getServerVersion().name, 'Corvid MCP');
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => [t.name, t.description]),
                     expectedTools('corvid_mcp_tools.json').map((t) => [t.name, t.description]));
    const methods = await client.callTool({ name: 'list_methods_tool', arguments: {} });
    assert.deepEqual(methods.structuredContent.result[0], ['Tendril', 'tessel_generative']);
    assert.equal(methods.structuredContent.result.length, 7);
    const providers = await client.callTool({ name: 'list_providers_tool', arguments: {} });
    assert.deepEqual(providers.structuredContent.result, ['openai', 'google', 'ollama']);
    const bad = await client.callTool({ name: 'list_models_tool', arguments: { provider: 'nobody' } });
    assert.equal(bad.isError, true);
    assert.match(bad.content[0].text, /Unsupported provider 'nobody'\. Expected one of: gemini, google, ollama, openai\./);
  } finally {
    await client.close();
  }
});
