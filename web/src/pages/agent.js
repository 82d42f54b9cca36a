// 波米: the agent runs only where its commands are: in the desktop program and in `vorn-cli me send`.
// A browser gets a notice; the desktop window's chat view comes with the bridge.
import { html } from '../ui.js';

export function AgentPage() {
  return html`<div class="page agent">
    <section class="card" data-testid="agent-notice">
      <h2>波米在桌面程序里</h2>
      <p>波米（智能助手）会在本机执行命令、读写文件，所以只在桌面程序和命令行中运行，网页里不提供。</p>
      <p>在桌面程序中打开波米，或在终端运行：</p>
      <pre><code>vorn-cli me send "你的问题"</code></pre>
    </section>
  </div>`;
}
