// The printer test page of the staff panel.
import { S } from './state.js';
import { $, sleep } from './shell.js';

// The four process colours, printed as they are.
const SWATCHES = ['black', 'cyan', 'magenta', 'yellow'];

// Prints one sheet with the icon, the kiosk name, the date and time and four colour squares,
// then empties the print area again.
export async function printTestPage() {
  const root = $('print-root');
  root.replaceChildren(testSheet());
  await Promise.all([...root.querySelectorAll('img')].map((img) => img.decode().catch(() => {})));
  await sleep(300);
  window.print();
  root.replaceChildren();
}

function testSheet() {
  const sheet = document.createElement('div');
  sheet.className = 'print-sheet test-sheet';
  sheet.innerHTML = `
    <div class="test-page">
      <img class="test-icon" src="icon.svg" alt="">
      <div class="test-name"></div>
      <div>Página de teste do Dorvela</div>
      <div class="test-when"></div>
      <div class="test-swatches"></div>
    </div>`;
  sheet.querySelector('.test-name').textContent = S.state?.settings?.kioskName || 'Dorvela';
  sheet.querySelector('.test-when').textContent = new Date().toLocaleString('pt-BR');
  sheet.querySelector('.test-swatches').replaceChildren(...SWATCHES.map((name) => {
    const square = document.createElement('span');
    square.className = `test-swatch ${name}`;
    return square;
  }));
  return sheet;
}
