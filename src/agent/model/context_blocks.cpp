#include "agent/model/context_blocks.hpp"

#include <cstdio>

#include "agent/state/memory.hpp"
#include "commands/gateway_reads.hpp"
#include "core/fs/files.hpp"
#include "core/lists/order.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace vorn::agent {

namespace {

std::string lines(std::initializer_list<std::string> items) {
    std::string out;
    bool first = true;
    for (const auto& line : items) {
        if (!first) out += '\n';
        out += line;
        first = false;
    }
    return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::string local_facts_block(bool chinese, const std::vector<std::string>& known_clients,
                              const std::vector<std::string>& taken_over, const std::vector<std::string>& local_skills,
                              const std::vector<std::string>& skill_repos) {
    const std::string none = chinese ? "暂无" : "none";
    const std::string clients = join_limited(known_clients, 12, none);
    const std::string taken = join_limited(taken_over, 12, chinese ? "未接管任何客户端" : "none");
    const std::string skills = join_limited(local_skills, 12, none);
    const std::string repos = join_limited(skill_repos, 5, none);
    const std::string nc = std::to_string(known_clients.size());
    const std::string ns = std::to_string(local_skills.size());
    const std::string nr = std::to_string(skill_repos.size());
    if (chinese)
        return lines({
            "【本机事实（程序提供，不要凭记忆猜）】",
            "- 已知客户端 " + nc + " 个：" + clients,
            "- 已接管：" + taken,
            "- 本地技能 " + ns + " 个：" + skills,
            "- 技能仓库 " + nr + " 个：" + repos,
            "【管理类意图路由】",
            "用户想管理客户端、发现 Agent、接管或释放 → 回复里放一行 [[VORN_ROUTE]]clients[[/VORN_ROUTE]]；",
            "用户想管理技能、从 GitHub 装技能、挂载、看触发词 → [[VORN_ROUTE]]skills[[/VORN_ROUTE]]；",
            "用户想看接入影响 / 确认接管后果 → [[VORN_ROUTE]]preview[[/VORN_ROUTE]]；",
            "用户想切换模型、添加或修改上游、看模型配置 → [[VORN_ROUTE]]models[[/VORN_ROUTE]]；",
            "用户想翻看完整日志 → [[VORN_ROUTE]]logs[[/VORN_ROUTE]]；",
            "用户想看关于、更新、外观或网络设置 → [[VORN_ROUTE]]settings[[/VORN_ROUTE]]；",
            "用户想开/关桌面精灵、调大小或互动 → [[VORN_ROUTE]]pet[[/VORN_ROUTE]]。",
            "标记前用一两句人话说明；标记只渲染建议卡片。",
            "这些「改客户端官方配置 / 装技能 / 接管」场景不要自己 bash 改 ~/.claude、~/.codex 等；交给界面确认。",
            "其余本机小事（写项目文件、查目录、联网查询并汇总、做 demo）照常 bash，不要因为有路由规则就推诿；问了就答完，不要假装记住。",
            "若下方出现「命中技能」，可 cat 其 SKILL.md 按步骤做；装/挂载技能仍走界面路由，不要 bash 改客户端技能目录。",
            "没有匹配到管理意图时正常聊天，不要输出任何标记。",
        });
    return lines({
        "[Local facts (provided by the app, do not guess)]",
        "- Known clients (" + nc + "): " + clients,
        "- Taken over: " + taken,
        "- Local skills (" + ns + "): " + skills,
        "- Skill repos (" + nr + "): " + repos,
        "[Management intent routing]",
        "Managing clients / agents / takeover → emit one line [[VORN_ROUTE]]clients[[/VORN_ROUTE]];",
        "Skills / GitHub install / mount / triggers → [[VORN_ROUTE]]skills[[/VORN_ROUTE]];",
        "Takeover impact preview → [[VORN_ROUTE]]preview[[/VORN_ROUTE]];",
        "Switch model, add or edit an upstream, model config → [[VORN_ROUTE]]models[[/VORN_ROUTE]];",
        "Browse the full log → [[VORN_ROUTE]]logs[[/VORN_ROUTE]];",
        "About, updates, appearance or network → [[VORN_ROUTE]]settings[[/VORN_ROUTE]];",
        "Desktop companion on/off, size or interaction → [[VORN_ROUTE]]pet[[/VORN_ROUTE]].",
        "Briefly explain first; the token only renders a suggestion card.",
        "For client-config / skill-install / takeover, do not bash ~/.claude or ~/.codex yourself — use the UI.",
        "For ordinary local work (project files, network lookup with a real answer, demos), keep using bash; do not "
        "refuse just because routing exists; finish the ask, do not pretend you remembered it.",
        "If a matched skill appears below, you may cat its SKILL.md and follow it; install/mount still goes through "
        "the UI — do not bash client skill dirs.",
        "For normal conversation, emit no token at all.",
    });
}

RuntimeSnapshot build_runtime_snapshot(std::string listen, const std::vector<routing::ProviderConfig>& providers,
                                       const routing::ProviderConfig* current, const gateway::TrafficView& traffic,
                                       const std::filesystem::path& log_file) {
    RuntimeSnapshot s;
    s.listen = std::move(listen);
    if (current) {
        std::string_view own = core::text::trim(current->model_name);
        s.model_name = own.empty() ? std::string(routing::default_public_model_id) : std::string(own);
        s.provider_name = current->name;
    }
    for (const auto& p : providers)
        if (p.enabled) s.enabled_upstreams.push_back(p.name);
    s.upstream_total = providers.size();
    s.failing_channels = gateway::failing_channel_lines(traffic.recent_channels);
    s.log_file = core::fs::display(log_file);
    s.total_requests = traffic.total_requests;
    s.today_requests = traffic.today_requests;
    s.avg_latency_ms = traffic.avg_latency_ms;
    s.active_requests = traffic.active_requests;
    s.fail_rate_percent = traffic.fail_rate_percent;
    return s;
}

std::string gateway_runtime_block(bool chinese, const RuntimeSnapshot& s) {
    const std::string none = chinese ? "暂无" : "none";
    const std::string listen = s.listen.empty() ? none : s.listen;
    std::string model = none;
    if (!s.model_name.empty())
        model = s.provider_name.empty() ? s.model_name : s.model_name + "（" + s.provider_name + "）";
    const std::string upstreams = join_limited(s.enabled_upstreams, 12, none);
    const std::string failures = join_limited(s.failing_channels, 6, none);
    const std::string log = s.log_file.empty() ? none : s.log_file;
    std::string traffic;
    if (s.total_requests == 0) {
        traffic = chinese ? "本次运行还没有请求" : "no requests in this run yet";
    } else {
        char rate[64];
        std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(s.fail_rate_percent));
        const std::string total = std::to_string(s.total_requests), today = std::to_string(s.today_requests),
                          latency = std::to_string(s.avg_latency_ms), active = std::to_string(s.active_requests);
        traffic = chinese ? "本次运行累计 " + total + " 次（今日 " + today + "），失败率 " + rate + "%，平均延迟 " +
                                latency + " ms，在途 " + active
                          : total + " requests this run (" + today + " today), " + rate + "% failed, avg " + latency +
                                " ms, " + active + " in flight";
    }
    const std::string enabled = std::to_string(s.enabled_upstreams.size());
    const std::string all = std::to_string(s.upstream_total);
    if (chinese)
        return "\n【网关运行（程序实时提供）】\n"
               "- 监听：" + listen + "\n"
               "- 当前模型：" + model + "\n"
               "- 已启用上游 " + enabled + "/" + all + "：" + upstreams + "\n"
               "- 流量：" + traffic + "\n"
               "- 有失败的渠道：" + failures + "\n"
               "- 日志文件：" + log + "\n"
               "用户问报错、连不上、变慢时，先对照上面的数字，再用 tail -n 80 读日志文件里的真实错误，按 request_id 归因后回答；不要凭印象猜原因。\n";
    return "\n[Gateway runtime (live, from the app)]\n"
           "- Listening: " + listen + "\n"
           "- Current model: " + model + "\n"
           "- Enabled upstreams " + enabled + "/" + all + ": " + upstreams + "\n"
           "- Traffic: " + traffic + "\n"
           "- Channels with failures: " + failures + "\n"
           "- Log file: " + log + "\n"
           "When asked about errors, connection problems or slowness, check these numbers first, then tail -n 80 the "
           "log file for the real error and attribute it by request_id; do not guess.\n";
}

std::string matched_skills_block(bool chinese, std::string_view message, std::vector<LocalSkill> skills,
                                 const std::filesystem::path& skills_folder) {
    std::string_view text = core::text::trim(message);
    if (text.empty()) return {};
    core::lists::stable_sort_by(skills, [](const LocalSkill& a, const LocalSkill& b) {
        return core::lists::by_lowercase_name(a.name, b.name);
    });
    const std::string lowered = core::text::ascii_lower(text);
    auto found = [&](std::string_view phrase) {
        return contains(text, phrase) || contains(lowered, core::text::ascii_lower(phrase));
    };
    std::string entries;
    int count = 0;
    for (const auto& skill : skills) {
        std::vector<std::string> hits;
        for (const auto& trigger : skill.triggers) {
            std::string_view t = core::text::trim(trigger);
            if (!t.empty() && found(t)) hits.emplace_back(t);
        }
        if (hits.empty()) {
            std::string_view name = core::text::trim(skill.name);
            if (core::text::scalar_count(name) >= 2 && found(name)) hits.emplace_back(name);
        }
        if (hits.empty()) continue;
        std::string joined_hits;
        for (std::size_t i = 0; i < hits.size(); ++i) joined_hits += (i ? " / " : "") + hits[i];
        std::string description(core::text::first_scalars(skill.description.value_or(""), 120));
        std::string path = core::fs::display(skills_folder / skill.folder / "SKILL.md");
        entries += chinese ? "- " + skill.name + "｜触发：" + joined_hits + "｜" + description + "｜" + path + "\n"
                           : "- " + skill.name + " | triggers: " + joined_hits + " | " + description + " | " + path + "\n";
        if (++count == 3) break;
    }
    if (entries.empty()) return {};
    return std::string("\n") +
           (chinese ? "【命中技能（只读提示；可 cat SKILL.md 执行步骤）】\n"
                    : "[Matched skills (read-only hint; cat SKILL.md to follow steps)]\n") +
           entries;
}

}  // namespace vorn::agent
