import './style.css';
import { RootView } from './root-view';

const root = document.getElementById('root');
if (root) new RootView(root).mount();
