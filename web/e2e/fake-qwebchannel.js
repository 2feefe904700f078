// Stands in for the shell's web channel when the built pages are served by the
// browser tests: a scripted core behind the same object, methods and signals.
(function () {
  'use strict';
  var cfg = window.__zemtiFakeConfig || {};
  var settings = Object.assign(
    {
      hotkey: 'Backquote', hotkey_mode: 'toggle', mode: 'cloud', microphone: null, language: 'auto',
      first_run: false, theme: 'dark', local_to_cloud_fallback: false, cloud_to_local_fallback: true,
      cleanup_remove_fillers: true, cleanup_apply_dictionary: true, cleanup_expand_snippets: true,
      cleanup_fix_punctuation: true, cleanup_llm_polish: true, writing_context: 'default',
      local_model: 'ggml-small.en.bin',
    },
    cfg.settings || {}
  );
  var state = cfg.state || 'idle';
  var mode = null;
  var level = typeof cfg.level === 'number' ? cfg.level : 0.2;
  var levelWave = false;
  var calls = [];

  function signal() {
    var fns = [];
    return {
      connect: function (f) { fns.push(f); },
      disconnect: function (f) { fns = fns.filter(function (g) { return g !== f; }); },
      fire: function () { var a = arguments; fns.slice().forEach(function (f) { f.apply(null, a); }); },
    };
  }
  var reply = signal();
  var event = signal();
  var updaterEvent = signal();

  function emit(name, payload) {
    if (name === 'state-changed') { state = payload.state; mode = payload.mode; }
    event.fire(name, JSON.stringify(payload));
  }
  // A dictation in `m` ends: its transcript, then "done".
  function finish(m) {
    emit('transcription-ready', {
      mode: m, duration_secs: 2.4, is_all_silence: false, text: 'Hello from the fake core.',
      transcription_ms: 640, cleanup_ms: 12, fell_back: false, llm_polished: false,
      original: 'hello from the fake core', injected: true, injection_method: 'Typing',
    });
    emit('state-changed', { state: 'done', mode: m });
  }

  var answers = {
    get_settings: function () { return settings; },
    // With `unsaved`, the core holds the record but could not write it.
    update_settings: function (a) {
      settings = a.settings;
      return cfg.unsaved ? { saved: false, error: cfg.unsaved } : null;
    },
    get_app_state: function () { return state; },
    // Answered once, as the core does.
    take_settings_notice: function () {
      var n = cfg.settingsNotice || null;
      cfg.settingsNotice = null;
      return n;
    },
    get_model_status: function () {
      return cfg.model || { model_name: settings.local_model, installed: true, size_mb: 487, path: '/models/' + settings.local_model };
    },
    download_default_model: function () { return { model_name: settings.local_model, installed: true, size_mb: 487, path: '/m' }; },
    cloud_status: function () { return cfg.cloud || { available: true, has_api_key: true, online: true }; },
    text_injection_status: function () { return cfg.injection || { accessibility_trusted: true, platform: 'linux' }; },
    open_text_injection_settings: function () { return null; },
    get_audio_level: function () {
      return levelWave ? 0.12 + 0.1 * Math.sin(performance.now() / 120) : level;
    },
    get_app_info: function () { return { name: 'Zemti', version: '0.1.13', platform: cfg.platform || 'linux' }; },
    get_input_devices: function () {
      return cfg.devices || [
        { name: 'Built-in Microphone', is_default: true, sample_rate: 48000, channels: 2 },
        { name: 'USB Headset', is_default: false, sample_rate: 44100, channels: 1 },
      ];
    },
    test_injection: function (a) { return { chars: a.text.length + 1, error: null, method: 'ClipboardPaste', success: true }; },
    toggle_dictation: function () {
      if (state === 'idle') {
        emit('state-changed', { state: 'recording', mode: settings.mode });
      } else if (state === 'recording') {
        var m = mode;
        emit('state-changed', { state: 'processing', mode: m });
        // Held: the test moves the states on itself (see finishDictation).
        if (cfg.held) return null;
        setTimeout(function () {
          finish(m);
          setTimeout(function () { emit('state-changed', { state: 'idle', mode: null }); }, cfg.doneMs || 300);
        }, cfg.processingMs || 300);
      }
      return null;
    },
  };

  var obj = {
    invoke: function (id, command, args) {
      var parsed = JSON.parse(args);
      calls.push({ command: command, args: parsed });
      setTimeout(function () {
        var failure = (cfg.failures || {})[command];
        if (failure) return reply.fire(id, false, failure);
        var a = answers[command];
        if (!a) return reply.fire(id, false, 'Command ' + command + ' not found');
        reply.fire(id, true, JSON.stringify(a(parsed)));
      }, cfg.latencyMs || 0);
    },
    updaterCheck: function (id) {
      setTimeout(function () { reply.fire(id, true, JSON.stringify(cfg.update || null)); }, 0);
    },
    updaterDownloadAndInstall: function (id) {
      setTimeout(function () { reply.fire(id, false, 'Updater is not available'); }, 0);
    },
    reply: reply,
    event: event,
    updaterEvent: updaterEvent,
  };

  window.__zemtiFake = {
    calls: calls,
    emit: emit,
    // The end of a held dictation: its transcript and "done", or "idle" after it.
    finishDictation: function (step) {
      if (step === 'idle') return emit('state-changed', { state: 'idle', mode: null });
      finish(mode);
    },
    setLevel: function (v) { level = v; },
    setLevelWave: function (on) { levelWave = on; },
    answer: function (command, value) { answers[command] = function () { return value; }; },
  };
  window.qt = { webChannelTransport: {} };
  window.QWebChannel = function (transport, ready) {
    setTimeout(function () { ready({ objects: { zemti: obj } }); }, 0);
  };
})();
