// Answers of the fake upstream in the three provider formats: chat completions, Anthropic
// messages and Responses, whole and as event streams (pieces of the fake upstream's "sse"
// list: {"data": ...} or {"event": ..., "data": ...}, with an optional "delay_ms").

const CREATED = 1767225600;

// ---- chat completions ----

export function chatAnswer({ model, text = null, toolCalls = null, finish = 'stop', usage }) {
  const message = { role: 'assistant', content: text };
  if (toolCalls) {
    message.tool_calls = toolCalls.map((c) => ({
      id: c.id,
      type: 'function',
      function: { name: c.name, arguments: JSON.stringify(c.arguments) },
    }));
  }
  return {
    id: 'chatcmpl-up-1',
    object: 'chat.completion',
    created: CREATED,
    model,
    choices: [{ index: 0, message, finish_reason: finish, logprobs: null }],
    usage: usage && chatUsage(usage),
  };
}

function chatUsage({ input, output }) {
  return { prompt_tokens: input, completion_tokens: output, total_tokens: input + output };
}

function chatChunk(model, delta, finish = null, extra = {}) {
  return {
    id: 'chatcmpl-up-1',
    object: 'chat.completion.chunk',
    created: CREATED,
    model,
    choices: [{ index: 0, delta, finish_reason: finish, logprobs: null }],
    ...extra,
  };
}

// A streamed answer: the text in `pieces`, or tool calls whose arguments come in two halves;
// then the finish chunk, a usage chunk (no choices) and "[DONE]".
export function chatStream({ model, pieces = [], toolCalls = null, usage, delayMs = 0, finish }) {
  const events = [{ data: chatChunk(model, { role: 'assistant', content: '' }) }];
  for (const p of pieces) events.push({ data: chatChunk(model, { content: p }), delay_ms: delayMs });
  if (toolCalls) {
    toolCalls.forEach((c, index) => {
      const args = JSON.stringify(c.arguments);
      const half = Math.floor(args.length / 2);
      events.push({
        data: chatChunk(model, {
          tool_calls: [{ index, id: c.id, type: 'function', function: { name: c.name, arguments: args.slice(0, half) } }],
        }),
      });
      events.push({ data: chatChunk(model, { tool_calls: [{ index, function: { arguments: args.slice(half) } }] }) });
    });
  }
  events.push({ data: chatChunk(model, {}, finish ?? (toolCalls ? 'tool_calls' : 'stop')) });
  if (usage) events.push({ data: { ...chatChunk(model, {}), choices: [], usage: chatUsage(usage) } });
  events.push({ data: '[DONE]' });
  return events;
}

// ---- Anthropic messages ----

export function messagesAnswer({ model, text = null, toolUse = null, stop = 'end_turn', usage }) {
  const content = [];
  if (text !== null) content.push({ type: 'text', text });
  if (toolUse) content.push({ type: 'tool_use', id: toolUse.id, name: toolUse.name, input: toolUse.input });
  return {
    id: 'msg_up_1',
    type: 'message',
    role: 'assistant',
    model,
    content,
    stop_reason: stop,
    stop_sequence: null,
    usage: { input_tokens: usage.input, output_tokens: usage.output },
  };
}

function ev(event, data, delayMs = 0) {
  return delayMs ? { event, data: { type: event, ...data }, delay_ms: delayMs } : { event, data: { type: event, ...data } };
}

export function messagesStream({ model, pieces = [], toolUse = null, usage, delayMs = 0 }) {
  const events = [
    ev('message_start', {
      message: {
        id: 'msg_up_1',
        type: 'message',
        role: 'assistant',
        model,
        content: [],
        stop_reason: null,
        stop_sequence: null,
        usage: { input_tokens: usage.input, output_tokens: 1 },
      },
    }),
  ];
  let index = 0;
  if (pieces.length) {
    events.push(ev('content_block_start', { index, content_block: { type: 'text', text: '' } }));
    for (const p of pieces) events.push(ev('content_block_delta', { index, delta: { type: 'text_delta', text: p } }, delayMs));
    events.push(ev('content_block_stop', { index }));
    index += 1;
  }
  if (toolUse) {
    const args = JSON.stringify(toolUse.input);
    const half = Math.floor(args.length / 2);
    events.push(ev('content_block_start', { index, content_block: { type: 'tool_use', id: toolUse.id, name: toolUse.name, input: {} } }));
    events.push(ev('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: args.slice(0, half) } }));
    events.push(ev('content_block_delta', { index, delta: { type: 'input_json_delta', partial_json: args.slice(half) } }));
    events.push(ev('content_block_stop', { index }));
  }
  events.push(
    ev('message_delta', {
      delta: { stop_reason: toolUse ? 'tool_use' : 'end_turn', stop_sequence: null },
      usage: { output_tokens: usage.output },
    }),
  );
  events.push(ev('message_stop', {}));
  return events;
}

// ---- Responses ----

function responseObject({ model, status, output, usage }) {
  return {
    id: 'resp_up_1',
    object: 'response',
    created_at: CREATED,
    status,
    model,
    output,
    parallel_tool_calls: true,
    tool_choice: 'auto',
    tools: [],
    usage: usage
      ? {
          input_tokens: usage.input,
          input_tokens_details: { cached_tokens: 0 },
          output_tokens: usage.output,
          output_tokens_details: { reasoning_tokens: 0 },
          total_tokens: usage.input + usage.output,
        }
      : null,
  };
}

function messageItem(text, status = 'completed') {
  return {
    id: 'msg_up_item',
    type: 'message',
    role: 'assistant',
    status,
    content: text === null ? [] : [{ type: 'output_text', text, annotations: [] }],
  };
}

export function responsesAnswer({ model, text, usage }) {
  return responseObject({ model, status: 'completed', output: [messageItem(text)], usage });
}

export function responsesStream({ model, pieces, usage }) {
  const text = pieces.join('');
  let seq = 0;
  const e = (event, data) => ({ event, data: { type: event, sequence_number: ++seq, ...data } });
  const events = [
    e('response.created', { response: responseObject({ model, status: 'in_progress', output: [] }) }),
    e('response.in_progress', { response: responseObject({ model, status: 'in_progress', output: [] }) }),
    e('response.output_item.added', { output_index: 0, item: messageItem(null, 'in_progress') }),
    e('response.content_part.added', {
      output_index: 0,
      content_index: 0,
      item_id: 'msg_up_item',
      part: { type: 'output_text', text: '', annotations: [] },
    }),
  ];
  for (const p of pieces) {
    events.push(e('response.output_text.delta', { output_index: 0, content_index: 0, item_id: 'msg_up_item', delta: p }));
  }
  events.push(
    e('response.output_text.done', { output_index: 0, content_index: 0, item_id: 'msg_up_item', text }),
    e('response.content_part.done', {
      output_index: 0,
      content_index: 0,
      item_id: 'msg_up_item',
      part: { type: 'output_text', text, annotations: [] },
    }),
    e('response.output_item.done', { output_index: 0, item: messageItem(text) }),
    e('response.completed', { response: responseObject({ model, status: 'completed', output: [messageItem(text)], usage }) }),
  );
  return events;
}

// ---- failures ----

export function overloaded() {
  return { status: 503, json: { error: { message: 'upstream overloaded', type: 'server_error' } }, repeat: true };
}
