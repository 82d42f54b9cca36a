#include "desktop/app_pages.hpp"

#include <fstream>
#include <sstream>

#include "core/json/write.hpp"
#include "webui/content_type.hpp"
#include "webui/front_end.hpp"

namespace vorn::desktop {

namespace {

PageAnswer not_found() { return PageAnswer{404, "text/plain; charset=utf-8", "404 Not Found"}; }

std::optional<PageAnswer> from_folder(const std::filesystem::path& folder, std::string_view path) {
    std::filesystem::path file = folder;
    std::string_view rest = path;
    bool any = false;
    while (!rest.empty()) {
        auto slash = rest.find('/');
        std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty()) continue;
        if (part == "." || part == ".." || part.find('\\') != std::string_view::npos) return std::nullopt;
        file /= std::string(part);
        any = true;
    }
    if (!any) file /= "index.html";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return PageAnswer{200, std::string(webui::front_end_content_type(file.filename().string())), bytes.str()};
}

}  // namespace

bool is_app_uri(std::string_view uri) { return uri.starts_with(app_origin); }

PageAnswer answer_app_request(const webui::FrontEndTree& tree, const std::optional<std::filesystem::path>& folder,
                              std::string_view uri) {
    if (!is_app_uri(uri)) return not_found();
    std::string_view path = uri.substr(app_origin.size());
    path = path.substr(0, path.find_first_of("?#"));
    if (folder) return from_folder(*folder, path).value_or(not_found());
    auto file = webui::find_front_end_file(tree, path);
    if (!file) return not_found();
    return PageAnswer{200, std::string(file->content_type), std::string(file->bytes)};
}

std::string bridge_script(std::string_view label) {
    std::string script = R"JS((() => {
  "use strict";
  const label = __LABEL__;
  const channel = window.webkit.messageHandlers.vorn;
  const call = (message) =>
    channel.postMessage(message).then((text) => {
      const answer = JSON.parse(text);
      if (Object.prototype.hasOwnProperty.call(answer, "err")) throw answer.err;
      return answer.ok;
    });
  const handlers = new Map();
  let nextId = 1;
  const deliver = (name, payload) => {
    const forName = handlers.get(name);
    if (!forName) return;
    for (const handler of Array.from(forName.values())) {
      try {
        handler(payload, name);
      } catch (error) {
        console.error(error);
      }
    }
  };
  const desktop = Object.freeze({
    label,
    invoke: (cmd, args) => call({ kind: "invoke", key: String(cmd), args: args === undefined ? {} : args }),
    shell: (key, args) => call({ kind: "shell", key: String(key), args: args === undefined ? {} : args }),
    listen: (name, handler) => {
      const event = String(name);
      return call({ kind: "shell", key: "shell:event|listen", args: { event } }).then(() => {
        const id = nextId++;
        if (!handlers.has(event)) handlers.set(event, new Map());
        handlers.get(event).set(id, handler);
        let active = true;
        return () => {
          if (!active) return;
          active = false;
          const forName = handlers.get(event);
          if (forName) {
            forName.delete(id);
            if (forName.size === 0) handlers.delete(event);
          }
          call({ kind: "shell", key: "shell:event|unlisten", args: { event } }).catch(() => {});
        };
      });
    },
    emit: (name, payload) =>
      call({ kind: "shell", key: "shell:event|emit", args: { event: String(name), payload: payload === undefined ? null : payload } }),
    emitTo: (target, name, payload) =>
      call({
        kind: "shell",
        key: "shell:event|emit_to",
        args: { target: String(target), event: String(name), payload: payload === undefined ? null : payload },
      }),
  });
  Object.defineProperty(window, "vornDesktop", { value: desktop, writable: false, configurable: false, enumerable: true });
  Object.defineProperty(window, "__vornDesktopDeliver", { value: deliver, writable: false, configurable: false });
})();
)JS";
    std::string quoted = core::json::quoted(label);
    script.replace(script.find("__LABEL__"), 9, quoted);
    return script;
}

}  // namespace vorn::desktop
