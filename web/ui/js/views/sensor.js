// Placeholder until the view is written.
import { el } from '../dom.js';
export default {
  id: 'sensor',
  title: 'Sensor',
  nav: false,
  mount(root) { root.append(el('p', null, 'Coming soon.')); },
  async refresh() {},
};
