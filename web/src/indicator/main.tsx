import { mountPage } from '../kit/mount';
import { MicPill } from './MicPill';

mountPage('mic-root', <MicPill />);
