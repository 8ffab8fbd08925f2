import { useEffect, useRef, useState } from 'react';
import { Veil } from '../schema-tools/Veil';
import { useTextQuestion } from '../stores/hooks/useTextQuestion';
import type { TextQuestion } from '../stores/textPromptStore';
import '../styles/schema-tools.css';

/** Shows the open text question, if any; Enter answers, Escape and the veil cancel. */
export function TextPromptDialog() {
  const question = useTextQuestion();
  // A fresh field for every question.
  return question ? <TextPromptPanel key={question.id} question={question} /> : null;
}

function TextPromptPanel({ question }: { question: TextQuestion }) {
  const [text, setText] = useState('');
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);
  const cancel = () => question.answer(null);

  return (
    <Veil onClose={cancel}>
      <div
        className="st-panel st-glass small-dialog text-prompt animate-bento-in"
        role="dialog"
        aria-modal="true"
        aria-label={question.message}
        onKeyDown={(e) => {
          // The grid underneath must not see these keys.
          e.stopPropagation();
          // Enter on a button is that button's click.
          if (e.key === 'Enter' && !(e.target instanceof HTMLButtonElement)) {
            e.preventDefault();
            question.answer(text);
          } else if (e.key === 'Escape') {
            e.preventDefault();
            cancel();
          }
        }}
      >
        <div className="small-body">
          <label className="st-caption text-prompt-message">
            {question.message}
            <input
              ref={input}
              className="ct-input mono text-prompt-input"
              spellCheck={false}
              value={text}
              onChange={(e) => setText(e.target.value)}
            />
          </label>
        </div>
        <footer className="st-footer end">
          <button type="button" className="dlg-button outline" onClick={cancel}>
            Cancel
          </button>
          <button type="button" className="dlg-button primary" onClick={() => question.answer(text)}>
            OK
          </button>
        </footer>
      </div>
    </Veil>
  );
}
