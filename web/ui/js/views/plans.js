// Placeholder until the view is written.
import { el } from '../dom.js';
export default {
  id: 'plans',
  title: 'Plans',
  nav: true,
  mount(root) { root.append(el('p', null, 'Coming soon.')); },
  async refresh() {},
};
