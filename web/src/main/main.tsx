import { mountPage } from '../kit/mount';
import { App } from './App';

mountPage('root', <App />);
