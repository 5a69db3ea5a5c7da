/*
 * Builds the page's bootstrap script as text. The handler name, the allowed events and the
 * text-answer commands are spliced in as JSON literals, so any quotes in them arrive escaped. In
 * the page, invoke wraps postMessage in a promise and listen keeps listeners per event under
 * increasing ids. The API and the emit function are defined on window as non-writable properties.
 * emit_event_script later drives that emit function from the native side.
 */
#include "app/host_script.h"

#include <nlohmann/json.hpp>

#include "app/commands.h"

namespace vorna::app {

std::string host_script(const AssetTable& table) {
  nlohmann::json events = nlohmann::json::array();
  // Each table entry becomes a JSON string, so events.dump() yields an array literal like
  // ["a","b"] that the script hands to new Set(...).
  for (std::string_view e : table.events) events.push_back(std::string(e));
  nlohmann::json textual = nlohmann::json::array();
  for (std::string_view c : text_answer_commands) textual.push_back(std::string(c));
  // invoke JSON.parses the answer only for commands in text_answer_commands and passes other
  // answers through unchanged. When no message handler exists, the script returns early and
  // defines neither global.
  return R"JS((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers[)JS" +
         nlohmann::json(host_message_handler).dump() + R"JS(];
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const allowed = new Set()JS" +
         events.dump() + R"JS();
  // These commands answer with JSON text as the service wrote it.
  const textual = new Set()JS" +
         textual.dump() + R"JS();
  const parse = JSON.parse;
  // A failure with a kind (why an engine call reached no service) rejects
  // with the text and the kind; one without, with the text alone.
  const failed = (f) => {
    const message = String(f && f.message);
    if (!f || typeof f.kind !== 'string') return message;
    return Object.freeze({ message, kind: f.kind, toString: () => message });
  };
  const listeners = new Map();
  let next = 1;
  const api = Object.freeze({
    invoke(command, args) {
      try {
        // Rejections carry the command's text itself, as the pages show it,
        // and for an engine call that reached no service, its kind beside it.
        const name = String(command);
        return post({ command: name, args: args === undefined ? {} : args }).then((reply) => {
          if (reply && reply.failure !== undefined) throw failed(reply.failure);
          return textual.has(name) ? parse(reply.answer) : reply.answer;
        }, (e) => { throw (e && typeof e.message === 'string') ? e.message : String(e); });
      } catch (e) {
        return Promise.reject(String(e && e.message || e));
      }
    },
    listen(event, fn) {
      if (!allowed.has(event)) return Promise.reject('event not allowed: ' + event);
      if (typeof fn !== 'function') return Promise.reject('listener is not a function');
      const id = next++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, fn);
      return Promise.resolve(() => { const m = listeners.get(event); if (m) m.delete(id); });
    },
  });
  const emit = (event, payload) => {
    const m = listeners.get(event);
    if (!m) return 0;
    for (const fn of m.values()) {
      try { fn({ event, payload }); } catch (e) { console.error(e); }
    }
    return m.size;
  };
  Object.defineProperty(window, '__VORNA_HOST__', { value: api });
  Object.defineProperty(window, '__VORNA_EMIT__', { value: emit });
})();
)JS";
}

std::string emit_event_script(const std::string& event, const std::string& payload_json) {
  // The event name is JSON-encoded, but payload_json is inserted as given, so it must already be
  // one JSON value. The leading guard makes the call do nothing in a page where the host script
  // defined no emit function.
  return "window.__VORNA_EMIT__ && window.__VORNA_EMIT__(" + nlohmann::json(event).dump() + ", " + payload_json +
         ");";
}

}  // namespace vorna::app
