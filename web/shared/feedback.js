// Toasts and confirmations, with the Element Plus services imported one by one.
import { ElMessage, ElMessageBox } from 'element-plus';
import 'element-plus/es/components/message/style/css';
import 'element-plus/es/components/message-box/style/css';
import { ApiError, errorText } from './api.js';

export function notifyOk(text) {
  ElMessage.success({ message: text, duration: 2500 });
}

// Shows a failed call's message. A token failure shows nothing: the login page explains it.
export function notifyError(err) {
  if (err instanceof ApiError && err.kind === 'auth') return;
  ElMessage.error({ message: errorText(err), duration: 6000, showClose: true });
}

// Resolves true when the user confirms.
export async function confirmAction(text, title = '请确认') {
  try {
    await ElMessageBox.confirm(text, title, { confirmButtonText: '确定', cancelButtonText: '取消', type: 'warning' });
    return true;
  } catch {
    return false; // dismissed
  }
}

// Starts the download of `href` in the current page (the service answers with an attachment,
// so the page stays where it is).
export function startDownload(href) {
  const a = document.createElement('a');
  a.href = href;
  a.rel = 'noopener';
  a.download = '';
  document.body.appendChild(a);
  a.click();
  a.remove();
}
