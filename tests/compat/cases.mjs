// The cases of the compatibility suite. Each names the gateway path it covers and what it
// needs to have landed (`needs`, keys of PATHS in run.mjs); its provider (`protocol`, and the
// upstream model name) and the fake upstream's answers under its own path prefix
// (`upstream`: entries of the fake upstream's scenario, with `path` relative to
// "/<case id>/v1/"); and `run(t)`, which drives an SDK against the gateway and checks what
// the client got and what the upstream received. `timeoutMs` gives a case that does much
// more work than the others a longer limit than the suite's.

import assert from 'node:assert/strict';

import {
  chatAnswer,
  chatStream,
  messagesAnswer,
  messagesStream,
  overloaded,
  responsesAnswer,
  responsesStream,
} from './upstream.mjs';

export const NOTICE_MARK = '小vo提示';
const DENIED = '网关 API Key 无效或未提供';

const WEATHER_TOOL_ANTHROPIC = {
  name: 'get_weather',
  description: 'Current weather of a city',
  input_schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
};
const WEATHER_TOOL_CHAT = {
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'Current weather of a city',
    parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
  },
};
const WEATHER_TOOL_RESPONSES = {
  type: 'function',
  name: 'get_weather',
  description: 'Current weather of a city',
  parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
  strict: false,
};

// The text of a message content: a string, or the texts of its parts.
function textOf(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) return content.map((p) => (typeof p === 'string' ? p : p.text ?? '')).join('');
  return '';
}

function anthropicText(message) {
  return message.content.filter((b) => b.type === 'text').map((b) => b.text).join('');
}

// The single request a case expects upstream, with the usual checks of a chat-completions
// request: path, Bearer key of the provider, the provider's model.
function oneChatRequest(t, index = 0, count = 1) {
  const reqs = t.requests();
  assert.equal(reqs.length, count, `upstream requests under ${t.prefix}: ${reqs.map((r) => r.path).join(', ')}`);
  const req = reqs[index];
  assert.equal(req.method, 'POST');
  assert.equal(req.path, `${t.prefix}/v1/chat/completions`);
  assert.equal(req.header('authorization'), `Bearer ${t.upKey}`);
  const body = req.json();
  assert.equal(body.model, t.upModel);
  return { req, body };
}

function assertNoGatewayKeyUpstream(t, req) {
  for (const [name, value] of req.headers) {
    assert.ok(!value.includes(t.gatewayKey), `the gateway key reached the upstream in ${name}`);
  }
}

async function waitFor(predicate, timeoutMs, what) {
  const until = Date.now() + timeoutMs;
  while (Date.now() < until) {
    if (predicate()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.fail(`timed out after ${timeoutMs} ms waiting for ${what}`);
}

export const cases = [
  // ---------------- the gateway as set up ----------------
  {
    id: 'models-list',
    covers: 'information routes (1.120): models.list() shows the strategy boxes every case routes through',
    needs: ['serve'],
    protocol: 'openai',
    upstream: [],
    async run(t) {
      const ids = [];
      for await (const m of t.openai().models.list()) ids.push(m.id);
      for (const model of t.boxModels) assert.ok(ids.includes(model), `${model} in ${JSON.stringify(ids)}`);
      const health = await (await fetch(`${t.gatewayUrl}/health`)).json();
      assert.equal(health.ok, true, JSON.stringify(health));
      assert.equal(health.service, 'VORN');
    },
  },

  // ---------------- Anthropic SDK ----------------
  {
    id: 'anthropic-native-whole',
    covers: 'native Anthropic pass-through (1.131), messages.create whole, system prompt',
    needs: ['serve', 'messages'],
    protocol: 'anthropic',
    upstream: [{ path: 'messages', json: messagesAnswer({ model: 'up-claude', text: 'Hello from native', usage: { input: 21, output: 4 } }) }],
    async run(t) {
      const messages = [{ role: 'user', content: 'Say hello' }];
      const msg = await t.anthropic().messages.create({ model: t.model, max_tokens: 256, system: 'You are terse.', messages });
      assert.equal(anthropicText(msg), 'Hello from native');
      assert.equal(msg.stop_reason, 'end_turn');
      assert.equal(msg.model, t.model);
      assert.deepEqual(msg.usage, { input_tokens: 21, output_tokens: 4 });
      const [req] = t.requests();
      assert.equal(t.requests().length, 1);
      assert.equal(req.path, `${t.prefix}/v1/messages`);
      assert.equal(req.header('x-api-key'), t.upKey);
      assert.ok(req.header('anthropic-version'), 'anthropic-version is sent upstream');
      assertNoGatewayKeyUpstream(t, req);
      const body = req.json();
      assert.equal(body.model, t.upModel);
      assert.equal(body.system, 'You are terse.');
      assert.deepEqual(body.messages, messages);
    },
  },
  {
    id: 'anthropic-native-stream-tools',
    covers: 'native Anthropic pass-through (1.131), messages.stream().finalMessage(), a tool call and its result in a second turn',
    needs: ['serve', 'messages'],
    protocol: 'anthropic',
    upstream: [
      { path: 'messages', sse: messagesStream({ model: 'up-claude', toolUse: { id: 'toolu_up_1', name: 'get_weather', input: { city: 'Paris' } }, usage: { input: 40, output: 12 } }) },
      { path: 'messages', sse: messagesStream({ model: 'up-claude', pieces: ['It is 18', '°C in Paris.'], usage: { input: 60, output: 9 } }) },
    ],
    async run(t) {
      const client = t.anthropic();
      const ask = { role: 'user', content: 'Weather in Paris?' };
      const first = await client.messages
        .stream({ model: t.model, max_tokens: 256, system: 'Use tools.', tools: [WEATHER_TOOL_ANTHROPIC], messages: [ask] })
        .finalMessage();
      assert.equal(first.stop_reason, 'tool_use');
      const use = first.content.find((b) => b.type === 'tool_use');
      assert.ok(use, 'the final message holds a tool_use block');
      assert.equal(use.name, 'get_weather');
      assert.equal(use.id, 'toolu_up_1');
      assert.deepEqual(use.input, { city: 'Paris' });
      assert.equal(first.usage.output_tokens, 12);

      const second = await client.messages
        .stream({
          model: t.model,
          max_tokens: 256,
          system: 'Use tools.',
          tools: [WEATHER_TOOL_ANTHROPIC],
          messages: [
            ask,
            { role: 'assistant', content: first.content },
            { role: 'user', content: [{ type: 'tool_result', tool_use_id: use.id, content: '18°C, sunny' }] },
          ],
        })
        .finalMessage();
      assert.equal(anthropicText(second), 'It is 18°C in Paris.');
      assert.equal(second.stop_reason, 'end_turn');
      // The relay rewrites top-level `model` members only: a native event stream keeps the
      // upstream's model inside message_start.
      assert.equal(second.usage.output_tokens, 9);

      const reqs = t.requests();
      assert.equal(reqs.length, 2);
      const body = reqs[1].json();
      assert.equal(body.model, t.upModel);
      assert.equal(body.stream, true);
      const result = body.messages[2].content[0];
      assert.equal(result.type, 'tool_result');
      assert.equal(result.tool_use_id, 'toolu_up_1');
    },
  },
  {
    id: 'anthropic-adapted-whole',
    covers: 'Anthropic messages through chat completions (1.141), messages.create whole, system prompt',
    needs: ['serve', 'messages'],
    protocol: 'openai',
    upstream: [{ path: 'chat/completions', json: chatAnswer({ model: 'up-gpt', text: 'Hello via chat', usage: { input: 17, output: 3 } }) }],
    async run(t) {
      const msg = await t
        .anthropic()
        .messages.create({ model: t.model, max_tokens: 256, system: 'You are terse.', messages: [{ role: 'user', content: 'Say hello' }] });
      assert.equal(msg.type, 'message');
      assert.equal(msg.role, 'assistant');
      assert.equal(anthropicText(msg), 'Hello via chat');
      assert.equal(msg.stop_reason, 'end_turn');
      assert.equal(msg.model, t.model);
      assert.equal(msg.usage.input_tokens, 17);
      assert.equal(msg.usage.output_tokens, 3);
      const { req, body } = oneChatRequest(t);
      assertNoGatewayKeyUpstream(t, req);
      assert.equal(body.messages[0].role, 'system');
      assert.equal(textOf(body.messages[0].content), 'You are terse.');
      assert.equal(body.messages.at(-1).role, 'user');
      assert.equal(textOf(body.messages.at(-1).content), 'Say hello');
    },
  },
  {
    id: 'anthropic-adapted-stream-text',
    covers: 'Anthropic messages through chat completions (1.141), messages.stream().finalMessage() text',
    needs: ['serve', 'messages'],
    protocol: 'openai',
    upstream: [{ path: 'chat/completions', sse: chatStream({ model: 'up-gpt', pieces: ['Hel', 'lo ', 'stream'], usage: { input: 30, output: 6 } }) }],
    async run(t) {
      const stream = t.anthropic().messages.stream({
        model: t.model,
        max_tokens: 256,
        system: 'You are terse.',
        messages: [{ role: 'user', content: 'Say hello' }],
      });
      let deltas = '';
      stream.on('text', (d) => (deltas += d));
      const msg = await stream.finalMessage();
      assert.equal(anthropicText(msg), 'Hello stream');
      assert.equal(deltas, 'Hello stream');
      assert.equal(msg.stop_reason, 'end_turn');
      assert.equal(msg.model, t.model);
      assert.equal(msg.usage.input_tokens, 30);
      assert.equal(msg.usage.output_tokens, 6);
      const { body } = oneChatRequest(t);
      assert.equal(body.stream, true);
      assert.equal(textOf(body.messages[0].content), 'You are terse.');
    },
  },
  {
    id: 'anthropic-adapted-stream-tools',
    covers: 'Anthropic messages through chat completions (1.141), streamed tool call, tool result in a second turn',
    needs: ['serve', 'messages'],
    protocol: 'openai',
    upstream: [
      { path: 'chat/completions', sse: chatStream({ model: 'up-gpt', toolCalls: [{ id: 'call_up_1', name: 'get_weather', arguments: { city: 'Paris' } }], usage: { input: 50, output: 14 } }) },
      { path: 'chat/completions', sse: chatStream({ model: 'up-gpt', pieces: ['Sunny, ', '18°C.'], usage: { input: 70, output: 5 } }) },
    ],
    async run(t) {
      const client = t.anthropic();
      const ask = { role: 'user', content: 'Weather in Paris?' };
      const first = await client.messages
        .stream({ model: t.model, max_tokens: 256, tools: [WEATHER_TOOL_ANTHROPIC], messages: [ask] })
        .finalMessage();
      assert.equal(first.stop_reason, 'tool_use');
      const use = first.content.find((b) => b.type === 'tool_use');
      assert.ok(use, 'the final message holds a tool_use block');
      assert.equal(use.name, 'get_weather');
      assert.deepEqual(use.input, { city: 'Paris' });
      assert.ok(use.id, 'the tool_use block has an id');

      const second = await client.messages
        .stream({
          model: t.model,
          max_tokens: 256,
          tools: [WEATHER_TOOL_ANTHROPIC],
          messages: [
            ask,
            { role: 'assistant', content: first.content },
            { role: 'user', content: [{ type: 'tool_result', tool_use_id: use.id, content: '18°C, sunny' }] },
          ],
        })
        .finalMessage();
      assert.equal(anthropicText(second), 'Sunny, 18°C.');
      assert.equal(second.stop_reason, 'end_turn');

      const first_req = oneChatRequest(t, 0, 2).body;
      assert.equal(first_req.tools[0].function.name, 'get_weather');
      const body = oneChatRequest(t, 1, 2).body;
      const assistant = body.messages.find((m) => m.role === 'assistant');
      assert.ok(assistant?.tool_calls?.length === 1, 'the second turn carries the assistant tool call');
      assert.equal(assistant.tool_calls[0].function.name, 'get_weather');
      assert.deepEqual(JSON.parse(assistant.tool_calls[0].function.arguments), { city: 'Paris' });
      const tool = body.messages.find((m) => m.role === 'tool');
      assert.ok(tool, 'the second turn carries the tool result');
      assert.equal(tool.tool_call_id, assistant.tool_calls[0].id);
      assert.equal(textOf(tool.content), '18°C, sunny');
    },
  },

  // ---------------- OpenAI SDK: chat completions ----------------
  {
    id: 'chat-whole-active',
    covers: 'chat completions (1.140) on the active provider, chat.completions.create whole',
    needs: ['serve', 'openai'],
    protocol: 'openai',
    route: 'active',
    upstream: [{ path: 'chat/completions', json: chatAnswer({ model: 'up-gpt', text: 'Hi from chat', usage: { input: 9, output: 3 } }) }],
    async run(t) {
      const messages = [
        { role: 'system', content: 'You are terse.' },
        { role: 'user', content: 'Say hi' },
      ];
      const answer = await t.openai().chat.completions.create({ model: t.model, messages });
      assert.equal(answer.choices[0].message.content, 'Hi from chat');
      assert.equal(answer.choices[0].finish_reason, 'stop');
      assert.equal(answer.model, t.model);
      assert.deepEqual(answer.usage, { prompt_tokens: 9, completion_tokens: 3, total_tokens: 12 });
      const { req, body } = oneChatRequest(t);
      assertNoGatewayKeyUpstream(t, req);
      assert.deepEqual(body.messages, messages);
    },
  },
  {
    id: 'chat-stream-usage',
    covers: 'chat completions (1.140), chat.completions.stream().finalChatCompletion() with stream_options.include_usage',
    needs: ['serve', 'openai'],
    protocol: 'openai',
    upstream: [{ path: 'chat/completions', sse: chatStream({ model: 'up-gpt', pieces: ['One, ', 'two, ', 'three.'], usage: { input: 11, output: 6 } }) }],
    async run(t) {
      const stream = t.openai().chat.completions.stream({
        model: t.model,
        messages: [{ role: 'user', content: 'Count to three' }],
        stream_options: { include_usage: true },
      });
      let deltas = '';
      stream.on('content', (d) => (deltas += d));
      const done = await stream.finalChatCompletion();
      assert.equal(done.choices[0].message.content, 'One, two, three.');
      assert.equal(deltas, 'One, two, three.');
      assert.equal(done.choices[0].finish_reason, 'stop');
      assert.equal(done.model, t.model);
      assert.equal(done.usage?.prompt_tokens, 11);
      assert.equal(done.usage?.completion_tokens, 6);
      const { body } = oneChatRequest(t);
      assert.equal(body.stream, true);
      assert.deepEqual(body.stream_options, { include_usage: true });
    },
  },
  {
    id: 'chat-stream-tools',
    covers: 'chat completions (1.140), streamed tool calls accumulated by finalChatCompletion()',
    needs: ['serve', 'openai'],
    protocol: 'openai',
    upstream: [
      {
        path: 'chat/completions',
        sse: chatStream({
          model: 'up-gpt',
          toolCalls: [
            { id: 'call_up_1', name: 'get_weather', arguments: { city: 'Paris' } },
            { id: 'call_up_2', name: 'get_weather', arguments: { city: 'Oslo' } },
          ],
          usage: { input: 40, output: 20 },
        }),
      },
    ],
    async run(t) {
      const done = await t
        .openai()
        .chat.completions.stream({
          model: t.model,
          messages: [{ role: 'user', content: 'Weather in Paris and Oslo?' }],
          tools: [WEATHER_TOOL_CHAT],
          stream_options: { include_usage: true },
        })
        .finalChatCompletion();
      const choice = done.choices[0];
      assert.equal(choice.finish_reason, 'tool_calls');
      const calls = choice.message.tool_calls;
      assert.equal(calls.length, 2);
      assert.deepEqual(
        calls.map((c) => [c.id, c.function.name, JSON.parse(c.function.arguments)]),
        [
          ['call_up_1', 'get_weather', { city: 'Paris' }],
          ['call_up_2', 'get_weather', { city: 'Oslo' }],
        ],
      );
      assert.equal(done.usage?.total_tokens, 60);
      const { body } = oneChatRequest(t);
      assert.equal(body.tools[0].function.name, 'get_weather');
    },
  },

  // ---------------- OpenAI SDK: Responses ----------------
  {
    id: 'responses-adapted-whole',
    covers: 'Responses through chat completions (1.152), responses.create whole',
    needs: ['serve', 'openai'],
    protocol: 'openai',
    upstream: [{ path: 'chat/completions', json: chatAnswer({ model: 'up-gpt', text: 'Answer via chat', usage: { input: 13, output: 4 } }) }],
    async run(t) {
      const res = await t.openai().responses.create({ model: t.model, instructions: 'You are terse.', input: 'Say something' });
      assert.equal(res.object, 'response');
      assert.equal(res.status, 'completed');
      assert.equal(res.output_text, 'Answer via chat');
      assert.equal(res.model, t.model);
      assert.equal(res.usage?.input_tokens, 13);
      assert.equal(res.usage?.output_tokens, 4);
      const { body } = oneChatRequest(t);
      assert.ok(
        body.messages.some((m) => (m.role === 'system' || m.role === 'developer') && textOf(m.content) === 'You are terse.'),
        'the instructions become a system message',
      );
      assert.equal(textOf(body.messages.at(-1).content), 'Say something');
    },
  },
  {
    id: 'responses-adapted-stream-text',
    covers: 'Responses through chat completions (1.152), responses.stream().finalResponse() text',
    needs: ['serve', 'openai'],
    protocol: 'openai',
    upstream: [{ path: 'chat/completions', sse: chatStream({ model: 'up-gpt', pieces: ['Streamed ', 'answer'], usage: { input: 15, output: 2 } }) }],
    async run(t) {
      const stream = t.openai().responses.stream({ model: t.model, input: 'Say something' });
      let deltas = '';
      stream.on('response.output_text.delta', (e) => (deltas += e.delta));
      const res = await stream.finalResponse();
      assert.equal(res.status, 'completed');
      assert.equal(res.output_text, 'Streamed answer');
      assert.equal(deltas, 'Streamed answer');
      assert.equal(res.usage?.output_tokens, 2);
      const { body } = oneChatRequest(t);
      assert.equal(body.stream, true);
    },
  },
  {
    id: 'responses-adapted-stream-tools',
    covers: 'Responses through chat completions (1.152), streamed function call, its output in a second turn',
    needs: ['serve', 'openai'],
    protocol: 'openai',
    upstream: [
      { path: 'chat/completions', sse: chatStream({ model: 'up-gpt', toolCalls: [{ id: 'call_up_7', name: 'get_weather', arguments: { city: 'Paris' } }], usage: { input: 44, output: 10 } }) },
      { path: 'chat/completions', sse: chatStream({ model: 'up-gpt', pieces: ['Paris: ', 'sunny.'], usage: { input: 66, output: 4 } }) },
    ],
    async run(t) {
      const client = t.openai();
      const first = await client.responses
        .stream({ model: t.model, input: 'Weather in Paris?', tools: [WEATHER_TOOL_RESPONSES] })
        .finalResponse();
      const call = first.output.find((o) => o.type === 'function_call');
      assert.ok(call, `a function_call item in the output: ${JSON.stringify(first.output)}`);
      assert.equal(call.name, 'get_weather');
      assert.deepEqual(JSON.parse(call.arguments), { city: 'Paris' });
      assert.ok(call.call_id, 'the function call has a call_id');

      const second = await client.responses
        .stream({
          model: t.model,
          tools: [WEATHER_TOOL_RESPONSES],
          input: [
            { role: 'user', content: 'Weather in Paris?' },
            { type: 'function_call', call_id: call.call_id, name: call.name, arguments: call.arguments },
            { type: 'function_call_output', call_id: call.call_id, output: '18°C, sunny' },
          ],
        })
        .finalResponse();
      assert.equal(second.output_text, 'Paris: sunny.');

      const body = oneChatRequest(t, 1, 2).body;
      const assistant = body.messages.find((m) => m.role === 'assistant' && m.tool_calls?.length);
      assert.ok(assistant, 'the second turn carries the assistant tool call');
      assert.equal(assistant.tool_calls[0].function.name, 'get_weather');
      const tool = body.messages.find((m) => m.role === 'tool');
      assert.ok(tool, 'the second turn carries the function output');
      assert.equal(tool.tool_call_id, assistant.tool_calls[0].id);
      assert.equal(textOf(tool.content), '18°C, sunny');
    },
  },
  {
    id: 'responses-native-whole',
    covers: 'native Responses pass-through (1.151), responses.create whole',
    needs: ['serve', 'openai'],
    protocol: 'openai',
    upModel: 'ark-code-compat',
    upstream: [{ path: 'responses', json: responsesAnswer({ model: 'ark-code-compat', text: 'Native answer', usage: { input: 8, output: 2 } }) }],
    async run(t) {
      const res = await t.openai().responses.create({ model: t.model, input: 'Say something' });
      assert.equal(res.output_text, 'Native answer');
      assert.equal(res.usage?.input_tokens, 8);
      const reqs = t.requests();
      assert.equal(reqs.length, 1);
      assert.equal(reqs[0].path, `${t.prefix}/v1/responses`);
      assert.equal(reqs[0].header('authorization'), `Bearer ${t.upKey}`);
      const body = reqs[0].json();
      assert.equal(body.model, t.upModel);
      assert.equal(body.input, 'Say something');
    },
  },
  {
    id: 'responses-native-stream',
    covers: 'native Responses pass-through (1.151), responses.stream().finalResponse()',
    needs: ['serve', 'openai'],
    protocol: 'openai',
    upModel: 'ark-code-compat',
    upstream: [{ path: 'responses', sse: responsesStream({ model: 'ark-code-compat', pieces: ['Native ', 'stream'], usage: { input: 8, output: 2 } }) }],
    async run(t) {
      const res = await t.openai().responses.stream({ model: t.model, input: 'Say something' }).finalResponse();
      assert.equal(res.status, 'completed');
      assert.equal(res.output_text, 'Native stream');
      const reqs = t.requests();
      assert.equal(reqs.length, 1);
      assert.equal(reqs[0].path, `${t.prefix}/v1/responses`);
      assert.equal(reqs[0].json().stream, true);
    },
  },

  // ---------------- a provider that fails: an answer carrying the notice ----------------
  {
    id: 'failing-anthropic-whole',
    covers: 'messages path give-up (1.130, 1.160): messages.create gets the notice as a normal message',
    needs: ['serve', 'messages'],
    protocol: 'openai',
    upstream: [{ path: 'chat/completions', ...overloaded() }],
    async run(t) {
      const msg = await t.anthropic().messages.create({ model: t.model, max_tokens: 64, messages: [{ role: 'user', content: 'Hi' }] });
      assert.ok(anthropicText(msg).includes(NOTICE_MARK), `notice text in ${JSON.stringify(msg.content)}`);
      assert.equal(msg.stop_reason, 'end_turn');
      assert.equal(msg.model, t.model);
      assert.ok(t.requests().length >= 1, 'the failing upstream was asked');
    },
  },
  {
    id: 'failing-anthropic-stream',
    covers: 'messages path give-up (1.130, 1.160): messages.stream().finalMessage() gets the notice',
    needs: ['serve', 'messages'],
    protocol: 'anthropic',
    upstream: [{ path: 'messages', ...overloaded() }],
    async run(t) {
      const msg = await t
        .anthropic()
        .messages.stream({ model: t.model, max_tokens: 64, messages: [{ role: 'user', content: 'Hi' }] })
        .finalMessage();
      assert.ok(anthropicText(msg).includes(NOTICE_MARK), `notice text in ${JSON.stringify(msg.content)}`);
      assert.equal(msg.stop_reason, 'end_turn');
    },
  },
  {
    id: 'failing-chat-whole-and-stream',
    covers: 'chat-completions give-up (1.140, 1.160): create and stream both get the notice',
    needs: ['serve', 'openai'],
    protocol: 'openai',
    upstream: [{ path: 'chat/completions', ...overloaded() }],
    async run(t) {
      const client = t.openai();
      const whole = await client.chat.completions.create({ model: t.model, messages: [{ role: 'user', content: 'Hi' }] });
      assert.ok(whole.choices[0].message.content.includes(NOTICE_MARK), JSON.stringify(whole));
      assert.equal(whole.choices[0].finish_reason, 'stop');
      const streamed = await client.chat.completions
        .stream({ model: t.model, messages: [{ role: 'user', content: 'Hi' }] })
        .finalChatCompletion();
      assert.ok(streamed.choices[0].message.content.includes(NOTICE_MARK), JSON.stringify(streamed));
    },
  },
  {
    id: 'failing-responses-whole-and-stream',
    covers: 'Responses give-up (1.150, 1.160): create and stream both get the notice',
    needs: ['serve', 'openai'],
    protocol: 'openai',
    upstream: [{ path: 'chat/completions', ...overloaded() }],
    async run(t) {
      const client = t.openai();
      const whole = await client.responses.create({ model: t.model, input: 'Hi' });
      assert.ok(whole.output_text.includes(NOTICE_MARK), JSON.stringify(whole));
      const streamed = await client.responses.stream({ model: t.model, input: 'Hi' }).finalResponse();
      assert.ok(streamed.output_text.includes(NOTICE_MARK), JSON.stringify(streamed));
      assert.equal(streamed.status, 'completed');
    },
  },

  // ---------------- access: the gateway key ----------------
  {
    id: 'wrong-key-anthropic',
    covers: 'inbound access (1.110, 1.112): a wrong key is refused on /v1/messages',
    needs: ['serve'],
    protocol: 'anthropic',
    upstream: [],
    async run(t) {
      const err = await t
        .anthropic({ apiKey: 'not-the-gateway-key' })
        .messages.create({ model: t.model, max_tokens: 16, messages: [{ role: 'user', content: 'Hi' }] })
        .then(() => null, (e) => e);
      assert.ok(err, 'the request was refused');
      assert.equal(err.status, 401, String(err));
      assert.ok(String(err.message).includes(DENIED), String(err.message));
      assert.equal(t.requests().length, 0);
    },
  },
  {
    id: 'wrong-key-openai',
    covers: 'inbound access (1.110, 1.111): a wrong key is refused on the OpenAI routes',
    needs: ['serve'],
    protocol: 'openai',
    upstream: [],
    async run(t) {
      const client = t.openai({ apiKey: 'not-the-gateway-key' });
      for (const call of [
        () => client.chat.completions.create({ model: t.model, messages: [{ role: 'user', content: 'Hi' }] }),
        () => client.responses.create({ model: t.model, input: 'Hi' }),
      ]) {
        const err = await call().then(() => null, (e) => e);
        assert.ok(err, 'the request was refused');
        assert.equal(err.status, 401, String(err));
        assert.ok(String(err.message).includes(DENIED), String(err.message));
      }
      assert.equal(t.requests().length, 0);
    },
  },

  // ---------------- a client that goes away ----------------
  {
    id: 'abort-chat-stream',
    covers: 'chat completions (1.140, 1.114): a client aborting a stream cancels the upstream request',
    needs: ['serve', 'openai'],
    protocol: 'openai',
    upstream: [{ path: 'chat/completions', sse: chatStream({ model: 'up-gpt', pieces: Array.from({ length: 40 }, (_, i) => `w${i} `), delayMs: 150 }) }],
    async run(t) {
      const before = t.harness.abandonedCount();
      const stream = await t.openai().chat.completions.create({ model: t.model, stream: true, messages: [{ role: 'user', content: 'Talk' }] });
      let seen = '';
      for await (const chunk of stream) {
        seen += chunk.choices[0]?.delta?.content ?? '';
        if (seen.includes('w1 ')) {
          stream.controller.abort();
          break;
        }
      }
      assert.ok(seen.includes('w0 '), `the client got the start of the stream: ${JSON.stringify(seen)}`);
      await waitFor(() => t.harness.abandonedCount() > before, 4000, 'the fake upstream to see its request cancelled');
    },
  },
  {
    id: 'abort-anthropic-stream',
    covers: 'native Anthropic pass-through (1.131, 1.114): a client aborting a stream cancels the upstream request',
    needs: ['serve', 'messages'],
    protocol: 'anthropic',
    upstream: [{ path: 'messages', sse: messagesStream({ model: 'up-claude', pieces: Array.from({ length: 40 }, (_, i) => `w${i} `), delayMs: 150, usage: { input: 5, output: 40 } }) }],
    async run(t) {
      const before = t.harness.abandonedCount();
      const stream = t.anthropic().messages.stream({ model: t.model, max_tokens: 256, messages: [{ role: 'user', content: 'Talk' }] });
      let seen = '';
      await new Promise((resolve, reject) => {
        stream.on('text', (d) => {
          seen += d;
          if (seen.includes('w1 ')) {
            stream.abort();
            resolve();
          }
        });
        stream.on('error', reject);
        stream.on('abort', () => resolve());
        stream.on('end', resolve);
      }).catch((e) => {
        if (e?.name !== 'APIUserAbortError') throw e;
      });
      assert.ok(seen.includes('w0 '), `the client got the start of the stream: ${JSON.stringify(seen)}`);
      await waitFor(() => t.harness.abandonedCount() > before, 4000, 'the fake upstream to see its request cancelled');
    },
  },

  // ---------------- many clients at once ----------------
  {
    id: 'concurrent-chat',
    covers: 'chat completions (1.140, 1.114) under load: 64 clients at once, a quarter of them hanging up early, 25 rounds',
    needs: ['serve', 'openai', 'concurrency'],
    protocol: 'openai',
    // 1600 requests: on a loaded machine this takes several times as long as alone.
    timeoutMs: 120000,
    upstream: [
      {
        path: 'chat/completions',
        json: chatAnswer({ model: 'up-gpt', text: 'parallel', usage: { input: 3, output: 1 } }),
        head_delay_ms: 2,
        repeat: true,
      },
    ],
    async run(t) {
      const client = t.openai();
      for (let round = 0; round < 25; round++) {
        const calls = Array.from({ length: 64 }, (_, i) => {
          const quit = i % 4 === 0 ? AbortSignal.timeout(1 + (i % 3)) : undefined;
          const call = client.chat.completions.create(
            { model: t.model, messages: [{ role: 'user', content: `hi ${i}` }] },
            quit ? { signal: quit } : {},
          );
          return quit ? call.then(() => null, () => null) : call;
        });
        const answers = (await Promise.all(calls)).filter(Boolean);
        assert.ok(answers.length >= 48);
        for (const a of answers) assert.equal(a.choices[0].message.content, 'parallel');
      }
      // The early hang-ups are noticed after their answers were abandoned: give them a moment.
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(t.harness.gateway.exitCode, null, 'the gateway is still running');
      const health = await fetch(`${t.gatewayUrl}/health`);
      assert.equal(health.status, 200, 'the gateway still answers');
    },
  },
];
