// Placeholder until the view is written.
import { el } from '../dom.js';
export default {
  id: 'alerts',
  title: 'Alerts',
  nav: true,
  mount(root) { root.append(el('p', null, 'Coming soon.')); },
  async refresh() {},
};
