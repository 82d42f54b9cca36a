// 快速对话: a short conversation with one configured model, straight to the provider; the
// history is kept in quick-chat.json, each reply with its latency and tokens.
import { useState, useEffect, useRef } from 'preact/hooks';
import { html, ActionButton, ErrorLine, reportError } from '../ui.js';
import { invoke } from '../api.js';

let turnCount = 0;
function turnId() {
  turnCount += 1;
  return `${Date.now().toString(36)}-${turnCount}`;
}

function replyFacts(t) {
  const parts = [];
  if (t.model_name) parts.push(t.provider_name ? `${t.provider_name} · ${t.model_name}` : t.model_name);
  if (t.latency_ms !== undefined && t.latency_ms !== null) parts.push(`${t.latency_ms} ms`);
  if (t.output_tokens !== undefined && t.output_tokens !== null) {
    parts.push(`输入 ${t.input_tokens ?? 0} / 输出 ${t.output_tokens} tokens${t.tokens_estimated ? '（估算）' : ''}`);
  }
  if (t.tokens_per_sec) parts.push(`${Number(t.tokens_per_sec).toFixed(1)} tokens/s`);
  return parts.join(' · ');
}

export function QuickChatPage() {
  const [history, setHistory] = useState(null);
  const [providers, setProviders] = useState([]);
  const [error, setError] = useState('');
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const list = useRef(null);
  const box = useRef(null);

  useEffect(() => {
    Promise.all([invoke('get_quick_chat_history', {}), invoke('list_providers', {}).catch(() => [])]).then(
      ([h, p]) => {
        setHistory({ provider_id: h?.provider_id ?? '', messages: h?.messages ?? [] });
        setProviders((Array.isArray(p) ? p : []).filter((x) => x.enabled));
      },
      (err) => setError(err.message),
    );
  }, []);
  const loaded = history !== null;
  useEffect(() => {
    if (loaded) box.current?.focus();
  }, [loaded]);
  useEffect(() => {
    if (list.current) list.current.scrollTop = list.current.scrollHeight;
  }, [history]);

  const save = async (next) => {
    setHistory(next);
    await invoke('save_quick_chat_history', { history: next });
  };
  const send = async () => {
    const message = text.trim();
    if (!message || busy) return;
    setBusy(true);
    const prior = history.messages.map((t) => ({ role: t.role, content: t.content }));
    const mine = { id: turnId(), role: 'user', content: message, created_at: Date.now(), tokens_estimated: false };
    setHistory({ ...history, messages: [...history.messages, mine] });
    setText('');
    try {
      const r = await invoke('quick_gateway_chat', { message, providerId: history.provider_id || null, history: prior });
      const answer = {
        id: turnId(),
        role: 'assistant',
        content: r.content,
        created_at: Date.now(),
        latency_ms: r.latency_ms,
        input_tokens: r.input_tokens,
        output_tokens: r.output_tokens,
        tokens_per_sec: r.tokens_per_sec,
        tokens_estimated: !!r.tokens_estimated,
        provider_id: r.provider_id,
        provider_name: r.provider_name,
        model_name: r.model_name,
      };
      await save({ ...history, messages: [...history.messages, mine, answer] });
    } catch (err) {
      setHistory(history);
      setText(message);
      reportError(err);
    } finally {
      setBusy(false);
      box.current?.focus();
    }
  };
  const clear = async () => {
    await invoke('clear_quick_chat_history', {});
    setHistory({ provider_id: history.provider_id, messages: [] });
  };
  const choose = (id) => save({ ...history, provider_id: id }).catch(reportError);
  const onKey = (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      send();
    }
  };

  if (!history) return html`<${ErrorLine} text=${error} />${!error && html`<p class="muted">加载中…</p>`}`;
  return html`<div class="page quick-chat">
    <section class="card">
      <div class="row">
        <label class="field inline"><span>模型</span>
          <select name="quick_provider" value=${history.provider_id} onChange=${(e) => choose(e.currentTarget.value)}>
            <option value="">当前使用的服务商</option>
            ${providers.map((p) => html`<option value=${p.id}>${p.name} · ${p.model_name}</option>`)}
          </select></label>
        <${ActionButton} action=${clear}>清空记录<//>
      </div>
    </section>
    <section class="card me-list" ref=${list} data-testid="quick-list">
      ${history.messages.length === 0 && html`<p class="muted">发一条消息试试所选模型：请求直接发给服务商，回答附带耗时和 token 数。</p>`}
      ${history.messages.map((t) => html`<div class=${'me-msg ' + (t.role === 'user' ? 'mine' : 'theirs')} data-testid="quick-turn">
        <div class="small muted">${t.role === 'user' ? '我' : replyFacts(t) || '模型'}</div>
        <div class="me-text">${t.content}</div>
      </div>`)}
      ${busy && html`<p class="muted">等待回答…</p>`}
    </section>
    <section class="card me-input">
      <textarea name="quick_message" rows="2" ref=${box} value=${text} placeholder="输入消息，Enter 发送"
        onInput=${(e) => setText(e.currentTarget.value)} onKeyDown=${onKey}></textarea>
      <div class="row"><button class="btn" disabled=${busy || !text.trim()} onClick=${send}>发送</button></div>
    </section>
  </div>`;
}
