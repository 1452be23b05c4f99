// Placeholder until the view is written.
import { el } from '../dom.js';
export default {
  id: 'settings',
  title: 'Settings',
  nav: true,
  mount(root) { root.append(el('p', null, 'Coming soon.')); },
  async refresh() {},
};
