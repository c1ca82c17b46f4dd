// The shell's page module, loaded by WebKit into each web process of the
// shell's web views. Before any script of a frame runs, it puts a guard in
// front of that frame's getUserMedia: the guard asks the shell, naming the
// frame's own address (known here, in the engine, not told by the page), and
// only then calls the engine's getUserMedia. A page cannot reach the engine's
// function past the guard: it is kept only inside the guard.
//
// Built without the project's libraries and without sanitizers: the web
// process carries neither.

#include <webkit2/webkit-web-extension.h>

#include <string>

#include "brastelline_desktop/platform/frame_media.hpp"

namespace {

namespace fm = brastelline_desktop::platform::frame_media;

// Runs in the frame's own realm before its first script, so the built-ins it
// keeps are the engine's. The guard keeps the property's attributes: pages
// that wrap getUserMedia themselves go on working (their wrapper calls this one).
//
// The page's constraints are read once, into a copy of plain values: that copy
// is both what the shell is asked about and what the engine is given, so a
// getter or a proxy that answers one way and then another cannot ask the
// engine for what the shell did not grant. The copy has no prototype and both
// of its kinds as members of its own, so nothing the page put on the
// prototypes answers for it either.
constexpr const char* kGuard = R"JS((function (ask, call, done) {
  'use strict';
  if (typeof MediaDevices !== 'function') return;
  var proto = MediaDevices.prototype;
  var d = Object.getOwnPropertyDescriptor(proto, 'getUserMedia');
  if (!d || typeof d.value !== 'function') return;
  var original = d.value, apply = Reflect.apply, P = Promise, then = P.prototype.then, DOMEx = DOMException;
  var create = Object.create, define = Object.defineProperty, isArray = Array.isArray;
  function isObject(v) { return (typeof v === 'object' && v !== null) || typeof v === 'function'; }
  // A plain copy of a constraint value; each member is read once.
  function plain(v, depth) {
    if (!isObject(v)) return v;
    if (depth > 8) return undefined;
    var out, i;
    if (isArray(v)) {
      out = [];
      var n = v.length;
      for (i = 0; i < n && i < 256; i++) define(out, i, { value: plain(v[i], depth + 1), writable: true, enumerable: true, configurable: true });
      return out;
    }
    out = create(null);
    for (var key in v) out[key] = plain(v[key], depth + 1);
    return out;
  }
  // A kind: a constraint set (an object), or on or off.
  function kind(v) { return isObject(v) ? plain(v, 0) : !!v; }
  var guard = ({ getUserMedia: function (constraints) {
    var self = this;
    var copy = create(null);
    try {
      if (isObject(constraints)) {
        copy.video = kind(constraints.video);
        copy.audio = kind(constraints.audio);
      } else {
        copy.video = false;
        copy.audio = false;
      }
    } catch (e) {
      return new P(function (resolve, reject) { reject(e); });
    }
    var camera = copy.video !== false, microphone = copy.audio !== false;
    // Asking for neither is the engine's to refuse; nothing to grant.
    if (!camera && !microphone) return apply(original, self, [copy]);
    return new P(function (resolve, reject) {
      ask(camera, microphone, function (ticket) {
        if (!ticket) {
          reject(new DOMEx('The request is not allowed by the user agent or the platform in the current context.',
                           'NotAllowedError'));
          return;
        }
        var p;
        // The engine's request follows the word at once: the shell grants it only from now.
        call(ticket);
        try { p = apply(original, self, [copy]); } catch (e) { done(ticket); reject(e); return; }
        apply(then, p, [function () { done(ticket); }, function () { done(ticket); }]);
        resolve(p);
      });
    });
  } }).getUserMedia;
  Object.defineProperty(proto, 'getUserMedia',
                        { value: guard, writable: d.writable, enumerable: d.enumerable, configurable: d.configurable });
}))JS";

// The frame a guard speaks for: its page (held weakly: the page may go while
// a question is out), its id and the address of the document the guard was
// made for.
struct FrameRecord {
  GWeakRef page;
  guint64 frame = 0;
  std::string address;
};

void free_record(gpointer data) {
  auto* record = static_cast<FrameRecord*>(data);
  g_weak_ref_clear(&record->page);
  delete record;
}

void answer(JSCValue* callback, guint64 ticket) {
  JSCValue* result = jsc_value_function_call(callback, G_TYPE_DOUBLE, static_cast<double>(ticket), G_TYPE_NONE);
  if (result != nullptr) g_object_unref(result);
  JSCContext* context = jsc_value_get_context(callback);
  if (context != nullptr && jsc_context_get_exception(context) != nullptr) jsc_context_clear_exception(context);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* callback = static_cast<JSCValue*>(data);
  guint64 ticket = 0;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, nullptr);
  if (reply != nullptr) {
    GVariant* parameters = webkit_user_message_get_parameters(reply);
    if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(t)")))
      g_variant_get(parameters, "(t)", &ticket);
    g_object_unref(reply);
  }
  answer(callback, ticket);
  g_object_unref(callback);
}

void ask(gboolean camera, gboolean microphone, JSCValue* callback, gpointer data) {
  auto* record = static_cast<FrameRecord*>(data);
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&record->page));
  if (page == nullptr || !JSC_IS_VALUE(callback) || !jsc_value_is_function(callback)) {
    if (page != nullptr) g_object_unref(page);
    if (JSC_IS_VALUE(callback) && jsc_value_is_function(callback)) answer(callback, 0);
    return;
  }
  WebKitUserMessage* message = webkit_user_message_new(
      fm::ask_message, g_variant_new("(stbb)", record->address.c_str(), record->frame, camera, microphone));
  webkit_web_page_send_message_to_view(page, message, nullptr, on_reply, g_object_ref(callback));
  g_object_unref(page);
}

// Tells the shell of a ticket of this frame: its request goes to the engine
// now (call), or has settled (done).
void tell(const char* name, double ticket, FrameRecord* record) {
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&record->page));
  if (page == nullptr) return;
  if (ticket >= 1) {
    WebKitUserMessage* message =
        webkit_user_message_new(name, g_variant_new("(tt)", static_cast<guint64>(ticket), record->frame));
    webkit_web_page_send_message_to_view(page, message, nullptr, nullptr, nullptr);
  }
  g_object_unref(page);
}

void call(double ticket, gpointer data) { tell(fm::call_message, ticket, static_cast<FrameRecord*>(data)); }
void done(double ticket, gpointer data) { tell(fm::done_message, ticket, static_cast<FrameRecord*>(data)); }

FrameRecord* new_record(WebKitWebPage* page, WebKitFrame* frame) {
  auto* record = new FrameRecord;
  g_weak_ref_init(&record->page, page);
  record->frame = webkit_frame_get_id(frame);
  const char* address = webkit_frame_get_uri(frame);
  record->address = address != nullptr ? address : "";
  return record;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (context == nullptr) return;
  JSCValue* ask_fn = jsc_value_new_function(context, nullptr, G_CALLBACK(ask), new_record(page, frame), free_record,
                                            G_TYPE_NONE, 3, G_TYPE_BOOLEAN, G_TYPE_BOOLEAN, JSC_TYPE_VALUE);
  JSCValue* call_fn = jsc_value_new_function(context, nullptr, G_CALLBACK(call), new_record(page, frame), free_record,
                                             G_TYPE_NONE, 1, G_TYPE_DOUBLE);
  JSCValue* done_fn = jsc_value_new_function(context, nullptr, G_CALLBACK(done), new_record(page, frame), free_record,
                                             G_TYPE_NONE, 1, G_TYPE_DOUBLE);
  JSCValue* install = jsc_context_evaluate(context, kGuard, -1);
  if (install != nullptr && jsc_value_is_function(install)) {
    JSCValue* result = jsc_value_function_call(install, JSC_TYPE_VALUE, ask_fn, JSC_TYPE_VALUE, call_fn, JSC_TYPE_VALUE,
                                               done_fn, G_TYPE_NONE);
    if (result != nullptr) g_object_unref(result);
  }
  if (jsc_context_get_exception(context) != nullptr) {
    g_warning("brastelline: the media guard of %s: %s", webkit_frame_get_uri(frame),
              jsc_exception_get_message(jsc_context_get_exception(context)));
    jsc_context_clear_exception(context);
  }
  if (install != nullptr) g_object_unref(install);
  g_object_unref(ask_fn);
  g_object_unref(call_fn);
  g_object_unref(done_fn);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
