// A question over the screen with two answers, such as "Tirar contrato do pedido?" with
// "Tirar" and "Manter": nothing changes until the customer picks one.
let pending = null; // { panel, answer } of the question shown, or null

// Shows `question` over element `host` with the buttons `yes` (the action) and `no` (keeps
// things as they are). Resolves true for `yes`, false for `no` or when the question is closed
// without an answer. A question still shown is closed first.
export function askConfirm(host, question, yes, no) {
  closeConfirm();
  const panel = document.createElement('div');
  panel.className = 'overlay confirm';
  panel.setAttribute('role', 'alertdialog');
  panel.setAttribute('aria-modal', 'true');
  panel.setAttribute('aria-labelledby', 'confirm-title');
  const card = document.createElement('div');
  card.className = 'overlay-card confirm-card';
  const title = document.createElement('h2');
  title.id = 'confirm-title';
  title.textContent = question;
  const footer = document.createElement('div');
  footer.className = 'overlay-footer';
  const keep = answerButton(no, 'btn secondary', false);
  const act = answerButton(yes, 'btn primary', true);
  footer.append(keep, act);
  card.append(title, footer);
  panel.append(card);
  host.append(panel);
  keep.focus();
  return new Promise((resolve) => {
    pending = { panel, answer: resolve };
  });
}

// Closes the question shown, if any, as answered `no`.
export function closeConfirm() {
  answer(false);
}

function answerButton(text, className, value) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = className;
  button.textContent = text;
  button.addEventListener('click', () => answer(value));
  return button;
}

function answer(value) {
  if (!pending) return;
  const { panel, answer: resolve } = pending;
  pending = null;
  panel.remove();
  resolve(value);
}
