// Scan section: the target list, the scan modes, the file types, the throttle box and the progress poll.
// Its markup is scan.html; the frame expects the check box opt-throttle there (the settings store it).
// Placeholder until its section is built: see README.md for the conventions.
import { registerSection } from '../core/frame.js';

registerSection({ name: 'scan' });
