// The screens: one visible at a time, and small helpers of the page.
import { S } from './state.js';

// Returns the element with id `id`.
export function $(id) {
  return document.getElementById(id);
}

// Makes screen `name` the only visible one.
export function show(name) {
  for (const section of document.querySelectorAll('#main > .screen')) {
    section.hidden = section.id !== `s-${name}`;
  }
  S.screen = name;
}

// Shows `text` in element `el`, hiding it when the text is empty.
export function showText(el, text) {
  el.textContent = text || '';
  el.hidden = !text;
}

// Resolves after `ms` milliseconds.
export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
