// Rescue media section. Its markup is rescue-media.html.
// Placeholder until its section is built: see README.md for the conventions.
import { registerSection } from '../core/frame.js';

registerSection({ name: 'rescue-media' });
