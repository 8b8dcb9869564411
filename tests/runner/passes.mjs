// A test file that passes, run beside one that hangs.
import { test } from 'node:test';

test('passes', () => {});
