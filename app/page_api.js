// The page's API object `window.velmora`, placed by the shell before the page's own script: named
// commands (core.invoke), the native dialogs (dialog) and the open-path functions (opener), over the
// web channel object "velmoraShell". It also replaces window.alert and window.confirm with native boxes
// and hands links meant for a new browsing context to the open-path facility. The shell allows it by its
// digest, so every byte of this file counts.
(function () {
  'use strict';
  if (window.velmora) return;

  // Call ids carry a per-load prefix: an answer that was still under way when the page was reloaded
  // can never settle a call of the new page.
  const prefix = Array.from(crypto.getRandomValues(new Uint32Array(2)), (n) => n.toString(36)).join('');
  let seq = 0;
  const pending = new Map();
  const waiting = [];
  let bridge = null;
  let broken = null;

  function settle(id, ok, text) {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    let value;
    try {
      value = JSON.parse(text);
    } catch (e) {
      call.reject('invalid answer from the shell: ' + String(e));
      return;
    }
    if (ok) call.resolve(value);
    else call.reject(value);
  }

  function deliver(call) {
    if (call.kind === 'invoke') bridge.invoke(call.id, call.name, call.payload);
    else bridge.facility(call.id, call.name, call.payload);
  }

  function send(kind, name, payload) {
    return new Promise((resolve, reject) => {
      let text;
      try {
        text = JSON.stringify(payload === undefined ? {} : payload);
      } catch (e) {
        reject('invalid args for command `' + String(name) + '`: ' + String(e));
        return;
      }
      if (broken) {
        reject(broken);
        return;
      }
      const id = prefix + ':' + String(++seq);
      pending.set(id, { resolve, reject });
      const call = { kind, id, name: String(name), payload: text };
      if (bridge) deliver(call);
      else waiting.push(call);
    });
  }

  function failAll(text) {
    broken = text;
    for (const call of waiting.splice(0)) settle(call.id, false, JSON.stringify(text));
  }

  if (typeof qt === 'undefined' || !qt.webChannelTransport || typeof QWebChannel !== 'function') {
    broken = 'the shell command channel is not available';
  } else {
    new QWebChannel(qt.webChannelTransport, (channel) => {
      bridge = channel.objects.velmoraShell;
      if (!bridge) {
        failAll('the shell command channel is not available');
        return;
      }
      bridge.replied.connect(settle);
      for (const call of waiting.splice(0)) deliver(call);
    });
  }

  function invoke(name, args) {
    return send('invoke', name, args);
  }

  function filtersOf(filters) {
    if (!Array.isArray(filters)) return [];
    return filters.map((f) => ({
      name: String((f && f.name) || ''),
      extensions: Array.isArray(f && f.extensions) ? f.extensions.map(String) : [],
    }));
  }

  function open(options) {
    const o = Object.freeze(options || {});
    return send('facility', 'dialog.open', {
      title: o.title == null ? null : String(o.title),
      defaultPath: o.defaultPath == null ? null : String(o.defaultPath),
      directory: !!o.directory,
      multiple: !!o.multiple,
      filters: filtersOf(o.filters),
    });
  }

  function save(options) {
    const o = Object.freeze(options || {});
    return send('facility', 'dialog.save', {
      title: o.title == null ? null : String(o.title),
      defaultPath: o.defaultPath == null ? null : String(o.defaultPath),
      filters: filtersOf(o.filters),
    });
  }

  // A box's buttons as [{name, label, accept}]; the answer is the name of the button chosen (a box
  // closed without a choice answers its rejecting button, or its only one).
  const LABELS = { Ok: '確定', Cancel: '取消', Yes: '是', No: '否' };

  function button(name, label, accept) {
    return { name, label: label == null ? LABELS[name] || name : String(label), accept };
  }

  function box(text, options, buttons) {
    const o = typeof options === 'string' ? { title: options } : options || {};
    return send('facility', 'dialog.message', {
      text: String(text == null ? '' : text),
      title: o.title == null ? null : String(o.title),
      kind: o.kind == null ? 'info' : String(o.kind),
      buttons,
    });
  }

  function message(text, options) {
    const o = typeof options === 'string' ? { title: options } : options || {};
    let buttons;
    if (o.buttons === 'OkCancel') buttons = [button('Ok', null, true), button('Cancel', null, false)];
    else if (o.buttons === 'YesNo') buttons = [button('Yes', null, true), button('No', null, false)];
    else if (o.buttons === 'YesNoCancel')
      buttons = [button('Yes', null, true), button('No', null, false), button('Cancel', null, false)];
    else if (o.buttons && typeof o.buttons === 'object') {
      buttons = [];
      if (o.buttons.yes != null) buttons.push(button(String(o.buttons.yes), o.buttons.yes, true));
      if (o.buttons.ok != null) buttons.push(button(String(o.buttons.ok), o.buttons.ok, true));
      if (o.buttons.no != null) buttons.push(button(String(o.buttons.no), o.buttons.no, false));
      if (o.buttons.cancel != null) buttons.push(button(String(o.buttons.cancel), o.buttons.cancel, false));
      if (!buttons.length) buttons = [button('Ok', null, true)];
    } else if (o.okLabel != null) buttons = [button(String(o.okLabel), o.okLabel, true)];
    else buttons = [button('Ok', null, true)];
    return box(text, o, buttons);
  }

  function twoWay(text, options, okName, cancelName) {
    const o = typeof options === 'string' ? { title: options } : options || {};
    const ok = o.okLabel == null ? okName : String(o.okLabel);
    const cancel = o.cancelLabel == null ? cancelName : String(o.cancelLabel);
    return box(text, o, [button(ok, o.okLabel, true), button(cancel, o.cancelLabel, false)]).then(
      (chosen) => chosen === ok,
    );
  }

  function ask(text, options) {
    return twoWay(text, options, 'Yes', 'No');
  }

  function confirmBox(text, options) {
    return twoWay(text, options, 'Ok', 'Cancel');
  }

  function pathsOf(paths) {
    return (Array.isArray(paths) ? paths : [paths]).map(String);
  }

  const api = {
    core: Object.freeze({ invoke }),
    dialog: Object.freeze({ open, save, message, ask, confirm: confirmBox }),
    opener: Object.freeze({
      openPath: (path, openWith) =>
        send('facility', 'opener.open_path', { path: String(path), with: openWith == null ? null : String(openWith) }),
      openUrl: (url, openWith) =>
        send('facility', 'opener.open_url', { url: String(url), with: openWith == null ? null : String(openWith) }),
      revealItemInDir: (paths) => send('facility', 'opener.reveal_item_in_dir', { paths: pathsOf(paths) }),
    }),
  };
  Object.defineProperty(window, 'velmora', { value: Object.freeze(api), enumerable: true });

  // alert shows its box and returns at once; confirm answers through a promise.
  window.alert = function (text) {
    message(text === undefined ? '' : String(text), { title: 'Velmora' }).catch(() => {});
  };
  window.confirm = function (text) {
    return confirmBox(text === undefined ? '' : String(text), { title: 'Velmora' }).catch(() => false);
  };

  // Links that would open a new browsing context go to the system's handler instead.
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const path = event.composedPath ? event.composedPath() : [];
    const link = path.find((el) => el instanceof HTMLAnchorElement || el instanceof SVGAElement);
    if (!link) return;
    const href = link instanceof SVGAElement ? link.href.baseVal : link.href;
    if (!href) return;
    const target = link instanceof SVGAElement ? link.target.baseVal : link.target;
    if (target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(href, document.baseURI);
    } catch (e) {
      return;
    }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    api.opener.openUrl(url.href).catch((e) => console.warn('velmora: the link was not opened:', e));
  });
})();
