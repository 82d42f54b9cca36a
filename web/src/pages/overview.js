// 总览: whether the gateway runs and where, the last proxied request, start and stop, and
// the traffic: totals, the hourly chart and the recent clients and channels.
import { useEffect, useRef, useState } from 'preact/hooks';
import uPlot from 'uplot';
import { html, ActionButton, CopyButton, ErrorLine, formatTime, notify } from '../ui.js';
import { invoke } from '../api.js';

const POLL_MS = 5000;

function HourlyChart({ buckets }) {
  const box = useRef(null);
  const plot = useRef(null);
  useEffect(() => {
    const n = buckets.length;
    const xs = buckets.map((_, i) => i - n + 1);
    const data = [xs, buckets.map((b) => b.success ?? 0), buckets.map((b) => b.failed ?? 0)];
    const width = Math.max(320, (box.current?.clientWidth ?? 640) - 8);
    if (!plot.current) {
      plot.current = new uPlot(
        {
          width,
          height: 220,
          scales: { x: { time: false } },
          axes: [
            { stroke: '#8aa4c8', grid: { stroke: '#1c2a44' }, values: (u, v) => v.map((x) => (x === 0 ? '现在' : `${x}h`)) },
            { stroke: '#8aa4c8', grid: { stroke: '#1c2a44' } },
          ],
          series: [
            { label: '小时' },
            { label: '成功', stroke: '#34d399', fill: 'rgba(52,211,153,0.15)', width: 2 },
            { label: '失败', stroke: '#f87171', fill: 'rgba(248,113,113,0.15)', width: 2 },
          ],
        },
        data,
        box.current,
      );
    } else {
      plot.current.setData(data);
    }
  }, [buckets]);
  useEffect(() => () => plot.current?.destroy(), []);
  return html`<div class="chart" ref=${box} data-testid="traffic-chart"></div>`;
}

function Totals({ traffic }) {
  const items = [
    ['总请求', traffic.total_requests, 'total-requests'],
    ['成功', traffic.success_count, 'success-count'],
    ['失败', traffic.failed_count, 'failed-count'],
    ['失败率', `${Number(traffic.fail_rate_percent ?? 0).toFixed(1)}%`, 'fail-rate'],
    ['平均延迟', `${traffic.avg_latency_ms ?? 0} ms`, 'avg-latency'],
    ['今日请求', traffic.today_requests, 'today-requests'],
    ['输入 tokens', traffic.total_input_tokens, 'input-tokens'],
    ['输出 tokens', traffic.total_output_tokens, 'output-tokens'],
  ];
  return html`<div class="stats">
    ${items.map(([label, value, id]) => html`<div class="stat"><span class="muted">${label}</span><strong data-testid=${id}>${value ?? 0}</strong></div>`)}
  </div>`;
}

function Table({ columns, rows, empty, testid }) {
  if (!rows || rows.length === 0) return html`<p class="muted">${empty}</p>`;
  return html`<div class="table-wrap"><table data-testid=${testid}>
    <thead><tr>${columns.map((c) => html`<th>${c[0]}</th>`)}</tr></thead>
    <tbody>${rows.map((r) => html`<tr>${columns.map((c) => html`<td>${c[1](r)}</td>`)}</tr>`)}</tbody>
  </table></div>`;
}

export function OverviewPage() {
  const [status, setStatus] = useState(null);
  const [error, setError] = useState('');
  const load = async () => {
    try {
      setStatus(await invoke('get_status', {}));
      setError('');
    } catch (err) {
      if (!err.signedOut) setError(err.message);
    }
  };
  useEffect(() => {
    load();
    const timer = setInterval(load, POLL_MS);
    return () => clearInterval(timer);
  }, []);

  const start = async () => {
    await invoke('start_gateway', {});
    notify('网关已启动');
    await load();
  };
  const stop = async () => {
    const stopped = await invoke('stop_gateway', {});
    notify(typeof stopped === 'string' && stopped ? stopped : '网关已停止');
    await load();
  };

  if (!status) return html`<${ErrorLine} text=${error} />${!error && html`<p class="muted">加载中…</p>`}`;
  const t = status.traffic ?? {};
  return html`<div class="page overview">
    <${ErrorLine} text=${error} />
    <section class="card">
      <div class="row between">
        <h2>网关状态</h2>
        <span class=${'pill ' + (status.running ? 'ok' : 'off')} data-testid="gateway-state">${status.running ? '运行中' : '已停止'}</span>
      </div>
      <dl class="facts">
        <dt>监听地址</dt><dd data-testid="listen-url">${status.running ? status.listen_url : '—'}</dd>
        <dt>OpenAI Base URL</dt><dd>${status.openai_base_url} <${CopyButton} text=${status.openai_base_url} /></dd>
        <dt>Anthropic Base URL</dt><dd>${status.anthropic_base_url} <${CopyButton} text=${status.anthropic_base_url} /></dd>
        <dt>当前服务商</dt><dd data-testid="active-provider">${status.active_provider || '—'}</dd>
        <dt>当前模型</dt><dd>${status.active_model || '—'}</dd>
        <dt>对外模型 ID</dt><dd>${status.public_model_id || '—'}</dd>
        <dt>最近请求</dt><dd data-testid="last-proxy">${status.last_proxy_at
          ? `${formatTime(status.last_proxy_at)} · ${status.last_proxy_path ?? ''} · ${status.last_proxy_provider ?? ''} · ${status.last_proxy_client ?? ''}`
          : '暂无'}</dd>
      </dl>
      <div class="row">
        <${ActionButton} kind="primary" action=${start} testid="start-gateway">启动<//>
        <${ActionButton} kind="danger" action=${stop} testid="stop-gateway">停止<//>
      </div>
    </section>
    <section class="card">
      <h2>流量</h2>
      <${Totals} traffic=${t} />
      <${HourlyChart} buckets=${t.hourly_buckets ?? []} />
    </section>
    <section class="card">
      <h2>最近客户端</h2>
      <${Table} testid="recent-clients" empty="暂无客户端" rows=${t.recent_clients}
        columns=${[
          ['客户端', (r) => r.label],
          ['服务商', (r) => r.provider_name],
          ['模型', (r) => r.model_name],
          ['请求', (r) => r.request_count],
          ['失败', (r) => r.failed_count],
          ['路径', (r) => r.last_path],
          ['最近', (r) => formatTime(r.last_at)],
        ]} />
    </section>
    <section class="card">
      <h2>最近通道</h2>
      <${Table} testid="recent-channels" empty="暂无通道" rows=${t.recent_channels}
        columns=${[
          ['服务商', (r) => r.provider_name],
          ['模型', (r) => r.last_model],
          ['请求', (r) => r.request_count],
          ['失败', (r) => r.failed_count],
          ['输入', (r) => r.input_tokens],
          ['输出', (r) => r.output_tokens],
          ['最近', (r) => formatTime(r.last_at)],
        ]} />
    </section>
  </div>`;
}
