// Disk imaging section. Its markup is cloning.html; the devices cards carry the action prepareClone
// with the disk number for it to register.
// Placeholder until its section is built: see README.md for the conventions.
import { registerSection } from '../core/frame.js';

registerSection({ name: 'cloning' });
