// Found-file library with its filters, folder tree, virtual list and selection, and the preview and
// restore column. Its markup is recovery.html (the hex inspector overlay: hex-modal.html); the frame
// expects the controls opt-structure and opt-collision there (the settings store them).
// Placeholder until its section is built: see README.md for the conventions.
import { registerSection } from '../core/frame.js';

registerSection({ name: 'recovery' });
