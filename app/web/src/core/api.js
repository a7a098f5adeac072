// The program's commands and dialogs, as the shell's page API object offers them. Taken once at load:
// the object is frozen, and nothing on the page can replace it afterwards.
const api = window.velmora || {};

// invoke(name, args): a promise of the command's JSON answer; a failure rejects with the program's
// error object {code, message} or, for the shell's own refusals, a plain text. Show it with errText.
export const invoke = api.core
  ? api.core.invoke
  : () => Promise.reject('the shell command channel is not available');

// dialog.open(options) and dialog.save(options): the native file dialogs; null when cancelled.
export const dialog = api.dialog || {};

// The text of a failure: the message of an error object (its code is not shown), else the failure
// itself as text.
export function errText(e) {
  if (e && typeof e === 'object' && 'message' in e) return String(e.message);
  return String(e);
}
