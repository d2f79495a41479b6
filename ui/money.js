// Amounts in Brazilian reais.

const BRL = new Intl.NumberFormat('pt-BR', { style: 'currency', currency: 'BRL' });

// Returns `cents` as shown to customers: "R$ 1.234,56" (with a no-break space).
export function money(cents) {
  return BRL.format(cents / 100);
}
