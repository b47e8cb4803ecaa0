// The numbers that the compilers' big-M and margins and the solve driver's answer check must agree
// on. The driver (Python) holds the same values in its tolerance table; a test keeps them equal
// and keeps their relations (a margin the solver can see, a check looser than the solver).
#ifndef TESSEL_MODEL_TREE_SOLVER_CONSTANTS_H
#define TESSEL_MODEL_TREE_SOLVER_CONSTANTS_H

namespace tessel::model_tree {

// Big-M of a side that no declaration, bound or row limits; such a side is reported by a WARNING.
inline constexpr double kDefaultBigM = 1000000.0;
// Tolerance of the rows that tie a 0/1 truth column to a comparison.
inline constexpr double kBoolEps = 0.000001;
// Margin of a strict row that is not answered on a lattice.
inline constexpr double kStrictMargin = 1e-5;

// The solvers' default tolerances, as their documentation gives them.
inline constexpr double kHighsPrimalFeasibilityTolerance = 1e-7;
inline constexpr double kHighsMipFeasibilityTolerance = 1e-6;
inline constexpr double kGurobiFeasibilityTolerance = 1e-6;
inline constexpr double kGurobiIntFeasTol = 1e-5;
// HiGHS reads a bound of this size or more as none.
inline constexpr double kHighsInfiniteBound = 1e20;
// What the Gurobi script sets them to.
inline constexpr double kGurobiScriptFeasibilityTol = 1e-9;
inline constexpr double kGurobiScriptIntFeasTol = 1e-9;

// The driver's answer check: a row holds within kCheckAbsolute times its largest moving
// coefficient, plus kCheckRelative of its moving activity, plus kCheckScale of its magnitude.
inline constexpr double kCheckAbsolute = 1e-6;
inline constexpr double kCheckRelative = 1e-9;
inline constexpr double kCheckScale = 1e-12;

}  // namespace tessel::model_tree

#endif
